// Reading a file whole, for the services and the shell: the system's own calls (POSIX or Win32),
// with the system's error for a failure and a path where nothing is told apart from a file that
// is there but cannot be read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace dovra::platform {

struct ReadOptions {
  // Only a regular file is read: a folder, a pipe or a device is refused before anything is read,
  // and opening never waits (on a pipe without a writer, say).
  bool regular_only = false;
  // A file larger than this is refused before it is read.
  std::optional<std::uint64_t> max_bytes;
};

struct ReadError {
  enum class Kind {
    kMissing,     // nothing is at the path (on Windows, no such file or folder)
    kSystem,      // the file is there but could not be read: `error` says why
    kNotRegular,  // ReadOptions::regular_only
    kTooLarge,    // ReadOptions::max_bytes; `size` is the file's
  };
  Kind kind = Kind::kSystem;
  OsError error;  // the system's error for kMissing and kSystem
  std::uint64_t size = 0;
};

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                const ReadOptions& options = {});

// For the implementations: the refusal of a file of `size` bytes (as the system reports it, or
// as much as has been read) when that is over the options' limit.
std::optional<ReadError> refuse_size(std::uint64_t size, const ReadOptions& options);

}  // namespace dovra::platform
