#include "support/json/json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dovra::json {
namespace {

// Builds the document from nlohmann's SAX events, counting the nesting depth as it goes and
// stopping the reader (by answering false) once a container would exceed kMaxDepth. nlohmann's
// reader is iterative, so the depth limit is the only thing that bounds the work per level.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool val) { return put(val); }
  bool number_integer(number_integer_t val) { return put(val); }
  bool number_unsigned(number_unsigned_t val) { return put(val); }
  bool number_float(number_float_t val, const string_t& /*text*/) { return put(val); }
  bool string(string_t& val) { return put(std::move(val)); }
  bool binary(binary_t& val) { return put(Value::binary(std::move(val))); }

  bool start_object(std::size_t /*elements*/) { return open(Value::object()); }
  bool key(string_t& val) {
    key_ = std::move(val);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& ex) {
    error_ = ex.what();
    // nlohmann prefixes its messages with an internal id such as "[json.exception.parse_error.101]
    // ".
    if (!error_.empty() && error_.front() == '[') {
      if (const auto end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value as the root, the next array element or the member named by the last
  // key. Returns where it was placed.
  Value* place(Value&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Value::array_t&>().back();
    }
    Value& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Value&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Value&& container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "nesting of arrays and objects exceeds " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  string_t key_;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  // nlohmann silently skips a leading UTF-8 byte-order mark; this reader does not accept one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("a byte-order mark is not allowed before JSON text");
  }
  // nlohmann's reader takes a NUL byte for the end of the input, so a value followed by NUL and
  // garbage would pass. A raw NUL is never valid JSON (not even inside a string), so refuse it
  // here.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid NUL byte at offset " + std::to_string(nul) + " of JSON text");
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON text")
                                                   : builder.error());
  }
  return builder.take_root();
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::string:
      return fmt::format("string {}", value.dump());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_mismatch(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace dovra::json
