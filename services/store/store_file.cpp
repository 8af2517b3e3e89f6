#include "services/store/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace dovra::store {

namespace {

std::string os_message(int code) {
  return std::system_category().message(code);
}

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

std::expected<void, std::string> append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(s, i);
      if (length == 0) {
        return std::unexpected(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
        break;
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return {};
}

void append_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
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
    out += "null";
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

std::expected<void, std::string> append_pretty(std::string& out, const json::Value& value,
                                               int depth) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      using Member = const std::pair<const std::string, json::Value>;
      std::vector<Member*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const json::Value::object_t&>()) {
        members.push_back(&member);
      }
      std::sort(members.begin(), members.end(),
                [](Member* a, Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (Member* member : members) {
        if (!first) out.push_back(',');
        first = false;
        append_indent(out, depth + 1);
        if (auto done = append_string(out, member->first); !done) return done;
        out += ": ";
        if (auto done = append_pretty(out, member->second, depth + 1); !done) return done;
      }
      append_indent(out, depth);
      out.push_back('}');
      return {};
    }
    case json::Value::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_indent(out, depth + 1);
        if (auto done = append_pretty(out, element, depth + 1); !done) return done;
      }
      append_indent(out, depth);
      out.push_back(']');
      return {};
    }
    case json::Value::value_t::string:
      return append_string(out, value.get_ref<const std::string&>());
    case json::Value::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return {};
    case json::Value::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return {};
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case json::Value::value_t::number_float:
      append_float(out, value.get<double>());
      return {};
    default:
      out += "null";
      return {};
  }
}

std::expected<std::string, std::string> write_pretty(const Contents& contents) {
  std::string out;
  if (contents.empty()) return std::string("{}");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : contents) {
    if (!first) out.push_back(',');
    first = false;
    out += "\n  ";
    if (auto done = append_string(out, key); !done) return std::unexpected(done.error());
    out += ": ";
    if (auto done = append_pretty(out, value, 1); !done) return std::unexpected(done.error());
  }
  out += "\n}";
  return out;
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

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path temp =
      path.parent_path() /
      fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_message(errno));
  const auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_message(code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_message(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_message(code));
  }
  // Make the rename itself durable; a failure here leaves the new contents in place anyway.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_message(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_message(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dovra::store
