// The "store" service: key-value stores that pages open by path, change by resource id and that
// are saved as JSON files under the application's data folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/store/store_file.hpp"
#include "shell/service.hpp"
#include "shell/service_host.hpp"

namespace dovra::store {

// Turns contents into file bytes.
using Writer = std::function<std::expected<std::string, std::string>(const Contents&)>;
// Turns file bytes into contents.
using Reader = std::function<std::expected<Contents, std::string>(std::string_view)>;
// Puts bytes into a file, replacing what it held.
using FileWriter =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
// Runs `task` once after `delay` on some thread, unless the returned function cancels it first.
using Scheduler =
    std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()> task)>;

inline constexpr std::chrono::milliseconds kDefaultAutoSave{100};
inline constexpr std::string_view kChangeEvent = "store://change";

struct StoreOptions {
  std::map<std::string, Writer, std::less<>> writers;  // named writers pages may pick
  std::map<std::string, Reader, std::less<>> readers;  // named readers pages may pick
  Writer default_writer = write_pretty;
  Reader default_reader = read_json;
  FileWriter write_file = replace_file;
  // Empty: timers on the application's async runtime.
  Scheduler schedule;
};

struct ServiceState;

// One open store, held in the application's resource table.
class Store final : public shell::Resource, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<ServiceState> state, std::filesystem::path path, Contents contents,
        std::optional<Contents> defaults, Writer writer, Reader reader,
        std::optional<std::chrono::milliseconds> auto_save);

  const std::filesystem::path& path() const { return path_; }
  // The id the resource table gave the store.
  void attach(shell::ResourceId id) { id_ = id; }

  // Fails, leaving the store as it was, for a value nested deeper than a store file can hold.
  std::expected<void, std::string> set(const std::string& key, json::Value value);
  std::pair<json::Value, bool> get(const std::string& key) const;
  bool has(const std::string& key) const;
  bool remove(const std::string& key);
  void clear();
  void reset();
  json::Value keys() const;
  json::Value values() const;
  json::Value entries() const;
  std::size_t length() const;
  std::expected<void, std::string> reload(bool ignore_defaults);
  // The store's file is there but could not be read: the first save keeps it aside
  // (keep_unreadable) before writing over it. A reload that reads it clears this.
  void file_was_unreadable();
  // Cancels a waiting auto-save and writes the file.
  std::expected<void, std::string> save();
  // Closing: leaves the open-store map and saves at once when an auto-save was waiting.
  void on_close() override;
  // Saves at once when an auto-save was waiting (the store is being let go).
  void release();

 private:
  struct Pending {
    std::function<void()> cancel;
    std::uint64_t generation = 0;
  };
  // Under the store's lock.
  void emit_change(const std::string& key, const json::Value* value);
  void trigger_auto_save();
  // Takes the waiting auto-save, if any, and cancels it; tells whether there was one.
  bool cancel_pending();

  std::shared_ptr<ServiceState> state_;
  const std::filesystem::path path_;
  const std::string path_text_;
  const std::optional<Contents> defaults_;
  const Writer writer_;
  const Reader reader_;
  const std::optional<std::chrono::milliseconds> auto_save_;
  std::atomic<shell::ResourceId> id_{0};

  mutable std::mutex mutex_;
  Contents contents_;
  bool keep_file_ = false;  // the file on disk could not be read: keep it before a save
  // With the built-in writer: the file's text kept entry by entry, told of every change.
  std::optional<PrettyText> text_;

  std::mutex pending_mutex_;
  std::shared_ptr<Pending> pending_;
};

class StoreService final : public shell::Service {
 public:
  explicit StoreService(StoreOptions options = {});
  std::expected<void, std::string> setup(shell::ServiceHost& host,
                                         const json::Value& settings) override;
  // Saves every open store; failures go to stderr and the others are still saved.
  void on_exit(shell::ServiceHost& host) override;

 private:
  std::shared_ptr<ServiceState> state_;
};

// A page's store path against the application's data folder, the roaming folder's subfolder named
// by the application identifier: relative paths are appended to it unchanged, absolute ones used
// as they are. Fails with "unknown path".
std::expected<std::filesystem::path, std::string> resolve_store_path(std::string_view identifier,
                                                                     std::string_view path);

}  // namespace dovra::store
