// The store file: the pretty JSON writer, the JSON reader, and replacing a file so that a crash
// leaves either its old or its new contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/json/json.hpp"

namespace dovra::store {

// A store's contents: keys to JSON values, in no defined order.
using Contents = std::unordered_map<std::string, json::Value>;

// Two-space indentation, ": " after keys, nested object members in ascending byte order of their
// keys, "{}" and "[]" when empty, no final line break, non-ASCII characters as UTF-8. The top
// object follows the map's own order. Fails on a string that is not valid UTF-8.
std::expected<std::string, std::string> write_pretty(const Contents& contents);
// Appends one value as write_pretty lays it out at nesting level `depth`.
std::expected<void, std::string> append_pretty(std::string& out, const json::Value& value,
                                               int depth);

// write_pretty for contents that change a few entries at a time: each entry's text
// (`"key": value`) is kept until the entry changes, so writing lays out again only the entries
// changed since the last write and copies the others. Its owner tells it of every change to the
// contents it is given, and always gives it the same contents.
class PrettyText {
 public:
  PrettyText() = default;
  // It points into its own texts and into the contents it was given.
  PrettyText(const PrettyText&) = delete;
  PrettyText& operator=(const PrettyText&) = delete;

  // The value under `key` changed; `added` when the key is new to the contents.
  void changed(const std::string& key, bool added);
  void removed(const std::string& key);
  // The contents were replaced or merged into.
  void forget();
  // The bytes write_pretty(contents) gives, valid until the next call.
  std::expected<std::string_view, std::string> write(const Contents& contents);

 private:
  struct Laid {
    const Contents::value_type* entry;
    std::string* text;  // in texts_
  };
  struct Kept {
    std::string text;              // empty while stale
    std::uint64_t generation = 0;  // of the last walk over the contents that met its key
  };
  std::unordered_map<std::string, Kept> texts_;
  std::vector<Laid> order_;  // the contents' own order, while ordered_
  bool ordered_ = false;
  std::uint64_t generation_ = 0;
  std::string out_;
};

// Any JSON text whose top level is an object.
std::expected<Contents, std::string> read_json(std::string_view bytes);

// The deepest nesting a stored value may have: in the file it sits inside the top object, and
// the file must stay within what read_json reads.
inline constexpr int kMaxValueDepth = json::kMaxDepth - 1;
// Whether a value may be stored: fails with a clear text when it nests deeper than
// kMaxValueDepth.
std::expected<void, std::string> check_storable(const json::Value& value);

// Moves a store file that could not be read out of the way before it is written over (a symbolic
// link's final target, platform::final_target), to
// "<name>.unreadable-<UTC time as 20261217T013000Z>" beside it (with "-2", "-3", ... when that
// name is taken). A file that is no longer there is no failure. Gives the kept file's path, or
// nothing when there was no file.
std::expected<std::optional<std::filesystem::path>, std::string> keep_unreadable(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// Writes `bytes` to a new file beside the final target of `path`, flushes it to the disk and
// renames it over that file, so that a symbolic link stays a link to the new contents
// (platform::replace_file). Fails with the operating system's message.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// Why a file could not be read: `missing` only when nothing is at its path (the system's "no such
// file"; on Windows no such file or folder); any other failure (refused, a folder, a read error)
// means a file that is there but unreadable. `message` is the operating system's.
struct ReadFailure {
  bool missing = false;
  std::string message;
};

// The whole file, or why it could not be read.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path);

}  // namespace dovra::store
