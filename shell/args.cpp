// Typed reading of command arguments, with the reasons pages see when an argument is wrong.
#include <fmt/format.h>
#include <charconv>
#include <limits>

#include "shell/service.hpp"

namespace dovra::shell {

namespace {

// Reads an integer that must fit Unsigned. For u8, 255 passes; 256 and -1 are reported as invalid
// values, while 1.5 or "5" is reported as a type mismatch.
template <class Unsigned>
std::expected<Unsigned, std::string> unsigned_value(const json::Value& value,
                                                    std::string_view what) {
  // Non-negative integers count whichever way the JSON value stores them: parsed text gives
  // unsigned numbers, values built in code give signed ones.
  const bool non_negative =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  // The sign is tested first because -1 read as 64 bits unsigned would be 18446744073709551615,
  // which a u64 would accept.
  if (non_negative && value.get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max()) {
    return static_cast<Unsigned>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return std::unexpected(
        fmt::format("invalid value: {}, expected {}", json::describe(value), what));
  }
  return std::unexpected(json::type_mismatch(value, what));
}

}  // namespace

// Adds the argument and command names to a reason, since the readers below report the reason
// alone.
std::string invalid_args_message(const Call& call, std::string_view name, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, call.command, reason);
}

template <>
std::expected<std::string, std::string> from_json(const Call&, const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::type_mismatch(value, "a string"));
  return value.get<std::string>();
}

// Only true and false pass; 0, 1 and "true" are type mismatches.
template <>
std::expected<bool, std::string> from_json(const Call&, const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(json::type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

template <>
std::expected<std::uint32_t, std::string> from_json(const Call&, const json::Value& value) {
  return unsigned_value<std::uint32_t>(value, "u32");
}

template <>
std::expected<std::uint64_t, std::string> from_json(const Call&, const json::Value& value) {
  return unsigned_value<std::uint64_t>(value, "u64");
}

// Integers are accepted too; those beyond 2^53 may be rounded to the nearest double.
template <>
std::expected<double, std::string> from_json(const Call&, const json::Value& value) {
  if (!value.is_number()) return std::unexpected(json::type_mismatch(value, "f64"));
  return value.get<double>();
}

// Hands the value on unchanged, null included, so this reader never refuses an argument.
template <>
std::expected<json::Value, std::string> from_json(const Call&, const json::Value& value) {
  return value;
}

// An empty array gives an empty list. The first item that is not a string fails the whole
// argument, and the reason describes that item without its position.
template <>
std::expected<std::vector<std::string>, std::string> from_json(const Call& call,
                                                               const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::type_mismatch(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto text = from_json<std::string>(call, item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Takes an array of numbers from 0 to 255, not a string; one item out of range fails the whole
// argument.
template <>
std::expected<std::vector<std::uint8_t>, std::string> from_json(const Call&,
                                                                const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::type_mismatch(value, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto byte = unsigned_value<std::uint8_t>(item, "u8");
    if (!byte) return std::unexpected(byte.error());
    out.push_back(*byte);
  }
  return out;
}

// Takes an array of [name, value] pairs, both strings. Pairs keep their order and repeated names
// stay separate: [["Accept","a"],["Accept","b"]] gives two entries.
template <>
std::expected<http::HeaderList, std::string> from_json(const Call& call, const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::type_mismatch(value, "a sequence"));
  http::HeaderList out;
  for (const auto& pair : value) {
    // The size is checked before pair[0] and pair[1] are read, so neither index can miss.
    if (!pair.is_array() || pair.size() != 2) {
      return std::unexpected(json::type_mismatch(pair, "a tuple of size 2"));
    }
    auto name = from_json<std::string>(call, pair[0]);
    if (!name) return std::unexpected(name.error());
    auto text = from_json<std::string>(call, pair[1]);
    if (!text) return std::unexpected(text.error());
    out.emplace_back(std::move(*name), std::move(*text));
  }
  return out;
}

// Turns the channel text a page sends into a Channel that services can send on. It carries the
// host and the web view's label rather than the view itself, so each message finds its page by
// label when it is sent.
template <>
std::expected<Channel, std::string> from_json(const Call& call, const json::Value& value) {
  constexpr std::string_view kExpected = "a string of the form __CHANNEL__:<id>";
  if (!value.is_string()) return std::unexpected(json::type_mismatch(value, kExpected));
  const auto& text = value.get_ref<const std::string&>();
  std::uint32_t id = 0;
  if (!text.starts_with(kChannelPrefix))
    return std::unexpected(json::type_mismatch(value, kExpected));
  const char* begin = text.data() + kChannelPrefix.size();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // The whole rest must be one decimal u32. After the prefix, "7" gives id 7; "7a" stops before
  // the end, 4294967296 overflows, and "-1" or an empty rest has no digits to read.
  if (ec != std::errc() || ptr != end || begin == end) {
    return std::unexpected(json::type_mismatch(value, kExpected));
  }
  // A call without a web view gives a channel with an empty label.
  return Channel(call.host, call.webview ? call.webview->label() : std::string(), id);
}

}  // namespace dovra::shell
