// The store file: the pretty JSON writer, the JSON reader, and replacing a file so that a crash
// leaves either its old or its new contents.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Any JSON text whose top level is an object.
std::expected<Contents, std::string> read_json(std::string_view bytes);

// Writes `bytes` to a new file beside `path`, flushes it to the disk and renames it over `path`.
// Fails with the operating system's message.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// The whole file, or the operating system's message.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace dovra::store
