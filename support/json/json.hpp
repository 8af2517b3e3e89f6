#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dovra::json {

// Objects keep their members in insertion order everywhere in the program.
using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_strict accepts; the top-level container is
// level 1.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value (RFC 8259). Only space, tab, CR and LF may surround it; a UTF-8
// byte-order mark, trailing text, invalid UTF-8 inside strings and nesting deeper than kMaxDepth
// all fail. Never throws.
std::expected<Value, std::string> parse_strict(std::string_view text);
// The same with another depth limit (at most kMaxDepth), for a value that will sit inside other
// containers.
std::expected<Value, std::string> parse_strict(std::string_view text, int max_depth);

// How reading messages name a value: "null", "boolean `true`", "integer `3`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}".
std::string type_mismatch(const Value& value, std::string_view expected);

}  // namespace dovra::json
