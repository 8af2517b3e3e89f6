#include "services/store/store_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/file_replace.hpp"

namespace dovra::store {

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Whether `value` holds containers more than `room` levels deep (itself counting as one).
bool nests_deeper(const json::Value& value, int room) {
  if (!value.is_structured()) return false;
  if (room == 0) return true;
  for (const auto& child : value) {
    if (nests_deeper(child, room - 1)) return true;
  }
  return false;
}

// "20261217T013000Z": UTC, to the second, without characters file names may not hold.
std::string file_time(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Bytes that go into a JSON string as they are: printable ASCII other than '"' and '\'. Bytes of
// 0x80 and above are checked as UTF-8 and copied too.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

std::expected<void, std::string> append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  for (;;) {
    while (i < size && kPlain[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(s, i);
      if (length == 0) {
        return std::unexpected(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
      }
      i += length;
      continue;
    }
    out.append(data + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        constexpr const char* kHex = "0123456789abcdef";
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    run = ++i;
  }
  out.append(data + run, size - run);
  out.push_back('"');
  return {};
}

// A line break and the indentation of nesting level `depth`, after a comma when `comma`.
void append_break(std::string& out, int depth, bool comma) {
  // ",\n" and then spaces: enough for most files in one append.
  static constexpr std::string_view kBreaks =
      ",\n                                                              ";
  std::size_t spaces = static_cast<std::size_t>(depth) * 2;
  const std::size_t room = kBreaks.size() - 2;
  const std::size_t first = std::min(spaces, room);
  const std::size_t skip = comma ? 0 : 1;
  out.append(kBreaks.data() + skip, 2 - skip + first);
  for (spaces -= first; spaces > 0;) {
    const std::size_t part = std::min(spaces, room);
    out.append(kBreaks.data() + 2, part);
    spaces -= part;
  }
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// The shortest digits that read back the same number, as the JSON library writes them: a whole
// number keeps ".0"; infinities and NaN (which JSON cannot hold) become null.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out.append(digits);
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0", 2);
}

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) value /= 10, ++digits;
  return digits;
}

// Roughly the bytes `value` takes at nesting level `depth`: exact but for escapes and floats, so
// that the output is reserved once instead of growing and copying as it goes.
std::size_t estimate(const json::Value& value, std::size_t depth) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      const auto& members = *value.get_ptr<const json::Value::object_t*>();
      std::size_t total = 2 + 1 + 2 * depth;  // braces and the closing line
      for (const auto& [key, member] : members) {
        total += 2 + 2 * (depth + 1) + key.size() + 4 + estimate(member, depth + 1);
      }
      return total;
    }
    case json::Value::value_t::array: {
      const auto& elements = *value.get_ptr<const json::Value::array_t*>();
      std::size_t total = 2 + 1 + 2 * depth;
      for (const auto& element : elements)
        total += 2 + 2 * (depth + 1) + estimate(element, depth + 1);
      return total;
    }
    case json::Value::value_t::string:
      return value.get_ptr<const std::string*>()->size() + 2;
    case json::Value::value_t::number_integer: {
      const std::int64_t number = *value.get_ptr<const std::int64_t*>();
      return number < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(number))
                        : decimal_digits(static_cast<std::uint64_t>(number));
    }
    case json::Value::value_t::number_unsigned:
      return decimal_digits(*value.get_ptr<const std::uint64_t*>());
    case json::Value::value_t::number_float:
      return 24;
    default:
      return 5;
  }
}

// The pretty layout of nested values. Object members are put in byte order of their keys through
// pointers on one stack shared by every level, so no object allocates for its own order.
class PrettyWriter {
 public:
  using Member = json::Value::object_t::value_type;

  PrettyWriter(std::string& out, std::vector<const Member*>& order) : out_(out), order_(order) {}

  std::expected<void, std::string> write(const json::Value& value, int depth) {
    switch (value.type()) {
      case json::Value::value_t::object:
        return object(*value.get_ptr<const json::Value::object_t*>(), depth);
      case json::Value::value_t::array:
        return array(*value.get_ptr<const json::Value::array_t*>(), depth);
      case json::Value::value_t::string:
        return append_string(out_, *value.get_ptr<const std::string*>());
      case json::Value::value_t::number_integer:
        append_integer(out_, *value.get_ptr<const std::int64_t*>());
        return {};
      case json::Value::value_t::number_unsigned:
        append_integer(out_, *value.get_ptr<const std::uint64_t*>());
        return {};
      case json::Value::value_t::boolean:
        if (*value.get_ptr<const bool*>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return {};
      case json::Value::value_t::number_float:
        append_float(out_, *value.get_ptr<const double*>());
        return {};
      default:
        out_.append("null", 4);
        return {};
    }
  }

 private:
  std::expected<void, std::string> object(const json::Value::object_t& members, int depth) {
    if (members.empty()) {
      out_.append("{}", 2);
      return {};
    }
    // This object's members take [base, base + size) of the stack; nested objects use the stack
    // above it and leave it as they found it, so positions stay valid while pointers may not.
    const std::size_t base = order_.size();
    for (const auto& member : members) order_.push_back(&member);
    const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(base);
    // Byte order, as std::string orders; keys mostly differ in their first byte.
    const auto by_key = [](const Member* a, const Member* b) {
      const std::string& x = a->first;
      const std::string& y = b->first;
      if (!x.empty() && !y.empty() && x[0] != y[0]) {
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
      }
      return x < y;
    };
    if (!std::is_sorted(begin, order_.end(), by_key)) std::sort(begin, order_.end(), by_key);
    out_.push_back('{');
    for (std::size_t k = 0; k < members.size(); ++k) {
      const Member& member = *order_[base + k];
      append_break(out_, depth + 1, k != 0);
      if (auto done = append_string(out_, member.first); !done) return done;
      out_.append(": ", 2);
      if (auto done = write(member.second, depth + 1); !done) return done;
    }
    order_.resize(base);
    append_break(out_, depth, false);
    out_.push_back('}');
    return {};
  }

  std::expected<void, std::string> array(const json::Value::array_t& elements, int depth) {
    if (elements.empty()) {
      out_.append("[]", 2);
      return {};
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& element : elements) {
      append_break(out_, depth + 1, !first);
      first = false;
      if (auto done = write(element, depth + 1); !done) return done;
    }
    append_break(out_, depth, false);
    out_.push_back(']');
    return {};
  }

  std::string& out_;
  std::vector<const Member*>& order_;
};

// One member of the top object as it stands after its line break: `"key": value`.
std::expected<void, std::string> append_entry(std::string& out, const Contents::value_type& entry,
                                              std::vector<const PrettyWriter::Member*>& order) {
  if (auto done = append_string(out, entry.first); !done) return done;
  out.append(": ", 2);
  return PrettyWriter(out, order).write(entry.second, 1);
}

}  // namespace

std::expected<void, std::string> append_pretty(std::string& out, const json::Value& value,
                                               int depth) {
  std::vector<const PrettyWriter::Member*> order;
  return PrettyWriter(out, order).write(value, depth);
}

std::expected<std::string, std::string> write_pretty(const Contents& contents) {
  if (contents.empty()) return std::string("{}");
  // Reserved from a sample of the entries, sparing a second walk over every tree; a poor guess
  // only costs growing as usual.
  constexpr std::size_t kSample = 64;
  std::size_t sampled = 0;
  std::size_t sample_size = 0;
  for (auto it = contents.begin(); it != contents.end() && sampled < kSample; ++it, ++sampled) {
    sample_size += 6 + it->first.size() + 4 + estimate(it->second, 1);
  }
  // One large value among the sampled ones must not turn into a huge reservation: beyond the
  // sample, at most 16 MiB is guessed.
  const std::size_t guess = sample_size / sampled * contents.size() * 9 / 8 + 16;
  std::string out;
  out.reserve(std::min(guess, sample_size + (std::size_t{16} << 20)));

  std::vector<const PrettyWriter::Member*> order;
  out.push_back('{');
  bool first = true;
  for (const auto& entry : contents) {
    append_break(out, 1, !first);
    first = false;
    if (auto done = append_entry(out, entry, order); !done) return std::unexpected(done.error());
  }
  out.append("\n}", 2);
  return out;
}

void PrettyText::changed(const std::string& key, bool added) {
  if (auto it = texts_.find(key); it != texts_.end()) it->second.text.clear();
  if (added) ordered_ = false;
}

void PrettyText::removed(const std::string& key) {
  texts_.erase(key);
  ordered_ = false;
}

void PrettyText::forget() {
  // The texts' room is kept for laying them out again; keys gone from the contents are dropped
  // at the next write.
  for (auto& [key, kept] : texts_) kept.text.clear();
  ordered_ = false;
}

std::expected<std::string_view, std::string> PrettyText::write(const Contents& contents) {
  out_.clear();
  if (contents.empty()) {
    texts_.clear();
    order_.clear();
    ordered_ = false;
    out_.append("{}", 2);
    return out_;
  }
  if (!ordered_) {
    ++generation_;
    order_.clear();
    order_.reserve(contents.size());
    for (const auto& entry : contents) {
      // Texts stay where they are while the table of texts grows, so the pointers hold.
      Kept& kept = texts_.try_emplace(entry.first).first->second;
      kept.generation = generation_;
      order_.push_back({&entry, &kept.text});
    }
    if (texts_.size() != order_.size()) {
      std::erase_if(texts_,
                    [&](const auto& item) { return item.second.generation != generation_; });
    }
    ordered_ = true;
  }
  std::vector<const PrettyWriter::Member*> stack;
  out_.push_back('{');
  bool first = true;
  for (const auto& [entry, text] : order_) {
    // No entry's text is empty, so an empty one is one still to lay out.
    if (text->empty()) {
      if (auto done = append_entry(*text, *entry, stack); !done) {
        text->clear();
        return std::unexpected(done.error());
      }
    }
    out_.append(first ? "\n  " : ",\n  ", first ? 3 : 4);
    first = false;
    out_.append(*text);
  }
  out_.append("\n}", 2);
  return out_;
}

std::expected<Contents, std::string> read_json(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a JSON object", parsed->type_name()));
  }
  Contents contents;
  contents.reserve(parsed->size());
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    contents.insert_or_assign(it.key(), std::move(it.value()));
  }
  return contents;
}

std::expected<void, std::string> check_storable(const json::Value& value) {
  if (!nests_deeper(value, kMaxValueDepth)) return {};
  return std::unexpected(
      fmt::format("the value nests more than {} levels deep, deeper than a store file can hold",
                  kMaxValueDepth));
}

std::expected<std::optional<std::filesystem::path>, std::string> keep_unreadable(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  auto target = platform::final_target(path);
  if (!target) return std::unexpected(std::move(target.error().message));
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*target, missing))) {
    return std::nullopt;
  }
  const std::string base = target->filename().string() + ".unreadable-" + file_time(now);
  for (int copy = 1;; ++copy) {
    const std::filesystem::path kept =
        target->parent_path() / (copy == 1 ? base : fmt::format("{}-{}", base, copy));
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(kept, error))) continue;
    std::filesystem::rename(*target, kept, error);
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error) return std::unexpected(error.message());
    return kept;
  }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  auto replaced = platform::replace_file(path, bytes, {.follow_links = true});
  if (!replaced) return std::unexpected(std::move(replaced.error().message));
  return {};
}

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (!read) {
    return std::unexpected(
        ReadFailure{.missing = read.error().kind == platform::ReadError::Kind::kMissing,
                    .message = std::move(read.error().error.message)});
  }
  return std::move(*read);
}

}  // namespace dovra::store
