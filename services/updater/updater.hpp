// The "updater" service: pages ask for a newer signed release, download it with progress
// reports and hand it to the installer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/updater/server.hpp"
#include "shell/service.hpp"
#include "shell/service_host.hpp"

namespace dovra::updater {

// A release that a check found, held in the calling web view's resource table.
class UpdateHandle final : public shell::Resource {
 public:
  explicit UpdateHandle(Update update) : update_(std::move(update)) {}
  const Update& update() const { return update_; }

 private:
  const Update update_;
};

// The verified bytes of a downloaded package.
class DownloadedPackage final : public shell::Resource {
 public:
  explicit DownloadedPackage(PackageBytes bytes) : bytes_(std::move(bytes)) {}
  const PackageBytes& bytes() const { return bytes_; }

 private:
  const PackageBytes bytes_;
};

// The messages a download sends on its "onEvent" channel: Started before the first chunk, a
// Progress for every chunk, Finished after the last.
json::Value started_event(std::optional<std::uint64_t> content_length);
json::Value progress_event(std::size_t chunk_length);
json::Value finished_event();

// What the program leaves at its defaults and tests change.
struct UpdaterOptions {
  // Certificates trusted beside the system's (a PEM file).
  std::optional<std::filesystem::path> extra_roots;
  // Ends the process after the installer was started; empty: at once with the given status.
  std::function<void(int)> end_process;
};

class UpdaterService final : public shell::Service {
 public:
  explicit UpdaterService(UpdaterOptions options = {});
  std::expected<void, std::string> setup(shell::ServiceHost& host,
                                         const json::Value& settings) override;
  // Stops running transfers so that the exit does not wait for them.
  void on_exit(shell::ServiceHost& host) override;

  const UpdateSettings& settings() const { return settings_; }

 private:
  shell::CommandResult check_command(shell::Call& call) const;
  shell::CommandResult download_command(shell::Call& call, bool install) const;
  shell::CommandResult install_command(shell::Call& call) const;
  std::string install(shell::ServiceHost& host, const Update& update,
                      std::span<const std::uint8_t> package) const;
  http::ClientOptions client_base() const;

  UpdaterOptions options_;
  UpdateSettings settings_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dovra::updater
