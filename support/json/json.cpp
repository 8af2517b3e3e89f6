#include "support/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovra::json {
namespace {

// Builds the document from nlohmann's SAX events, counting the nesting depth as it goes and
// stopping the reader (by answering false) once a container would exceed kMaxDepth. nlohmann's
// reader is iterative, so the depth limit is the only thing that bounds the work per level.
class StrictBuilder {
 public:
  explicit StrictBuilder(int max_depth) : max_depth_(max_depth) {}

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
    Level& level = stack_.back();
    Value& parent = *level.container;
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Value::array_t&>().back();
    }
    // Objects keep their members in order, and looking a key up in that order takes a walk over
    // the members: a large object keeps an index of its keys beside it, so that reading one stays
    // linear in its size. A repeated key keeps its place and takes the last value.
    auto& members = parent.get_ref<Value::object_t&>();
    constexpr std::size_t kIndexFrom = 16;
    if (members.size() < kIndexFrom) {
      Value& slot = members[key_];
      slot = std::move(value);
      return &slot;
    }
    auto& list = static_cast<Value::object_t::Container&>(members);
    if (level.index.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i) level.index.emplace(list[i].first, i);
    }
    const auto [at, added] = level.index.try_emplace(key_, list.size());
    if (added) {
      list.emplace_back(key_, std::move(value));
    } else {
      list[at->second].second = std::move(value);
    }
    return &list[at->second].second;
  }

  bool put(Value&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Value&& container) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
      error_ = "nesting of arrays and objects exceeds " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(Level{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  struct Level {
    Value* container;
    std::unordered_map<std::string, std::size_t> index;  // of a large object's keys
  };

  int max_depth_;
  Value root_;
  std::vector<Level> stack_;
  string_t key_;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  return parse_strict(text, kMaxDepth);
}

std::expected<Value, std::string> parse_strict(std::string_view text, int max_depth) {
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
  StrictBuilder builder(std::min(max_depth, kMaxDepth));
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
