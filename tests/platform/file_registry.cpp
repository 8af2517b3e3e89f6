/*
 * Keeps each hive as a tree of JSON nodes in one file and serves a call by loading that file,
 * walking the tree and, after a change, saving the whole tree. locate turns a path into one or two
 * places. The keys handed out hold only such a place, so their reads and writes go back through
 * the FileRegistry and see the file as it is at that moment. mutex_ orders the threads sharing one
 * object, and changes also hold a FolderLock from load to save. A file is checked in full when
 * loaded, so later steps index "keys" and "values" without looking.
 */
#include "tests/platform/file_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file_replace.hpp"

namespace dovra::platform {

namespace {

// The path that locate puts before a kClassesRoot path, which has no file of its own.
constexpr std::string_view kClasses[] = {"Software", "Classes"};

// Only a to z change. The bytes of other UTF-8 characters pass through as they are, so names with
// such characters match only when those bytes are equal.
char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows compares key and value names without regard to case.
bool same_name(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so names of different length cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Both members must be there from the start, even when empty: valid_node refuses a node without
// them, and a saved file would then fail to load.
json::Value new_node() {
  return {{"keys", json::Value::object()}, {"values", json::Value::object()}};
}

// The child key of that name, or nothing.
json::Value* find_child(json::Value& node, std::string_view name) {
  // Object keys compare exactly in JSON, so a direct lookup would miss "SOFTWARE" when the file
  // has "Software". The result points into the tree and is good only while that tree lives.
  for (auto& [child_name, child] : node["keys"].items()) {
    if (same_name(child_name, name)) return &child;
  }
  return nullptr;
}

// Gives the spelling in the file, which delete_tree needs because erasing a JSON member takes its
// exact name: a request for "P" must erase "p".
std::optional<std::string> find_child_name(json::Value& node, std::string_view name) {
  for (auto& [child_name, child] : node["keys"].items()) {
    if (same_name(child_name, name)) return child_name;
  }
  return std::nullopt;
}

// An empty list of parts gives the root itself. The walk adds nothing, so a missing part ends it
// with null.
json::Value* walk(json::Value& root, const std::vector<std::string>& parts) {
  json::Value* node = &root;
  for (const auto& part : parts) {
    node = find_child(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : data) {
    // High half first, two digits for each byte: 0xE9 gives "e9".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

// The reverse of to_hex, but it also takes capital digits because the file may come from another
// program. Empty text gives empty data, which differs from the nothing returned for bad text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte takes two digits. This check also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "e9" this is 14 * 16 + 9 = 233, and two digits give at most 255, so the cast loses
    // nothing.
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Texts are kept readable in the file when they convert back to exactly the same bytes.
json::Value encode_value(std::uint32_t type, std::span<const std::uint8_t> data) {
  RegistryValue value{type, {data.begin(), data.end()}};
  if (auto text = registry_string(value)) {
    auto again = registry_string_data(*text);
    // The comparison catches data whose text form drops something. "hi" stored with three NULs is
    // 10 bytes, but its text converts back to 6, so it is kept as hex.
    if (again && *again == value.data) return {{"type", type}, {"text", *text}};
  }
  return {{"type", type}, {"hex", to_hex(data)}};
}

// A stored value: {"type": number, "text": string} or {"type": number, "hex": string}, nothing
// else. Anything other than that, from whichever program wrote the file, is nothing here.
std::optional<RegistryValue> decode_value(const json::Value& stored) {
  // With exactly two members, one of them "type", a value holding both "text" and "hex" is refused
  // here.
  if (!stored.is_object() || stored.size() != 2) return std::nullopt;
  auto type = stored.find("type");
  // A negative or fractional number is not an unsigned one in the JSON library, so it stops here.
  if (type == stored.end() || !type->is_number_unsigned()) return std::nullopt;
  const auto number = type->get<std::uint64_t>();
  // Registry types have 32 bits. Without this check the cast below would turn 4294967296 into type
  // 0.
  if (number > 0xFFFFFFFFu) return std::nullopt;
  RegistryValue value;
  value.type = static_cast<std::uint32_t>(number);
  std::optional<std::vector<std::uint8_t>> data;
  if (auto text = stored.find("text"); text != stored.end()) {
    if (!text->is_string()) return std::nullopt;
    data = registry_string_data(text->get_ref<const std::string&>());
  } else if (auto hex = stored.find("hex"); hex != stored.end()) {
    if (!hex->is_string()) return std::nullopt;
    data = from_hex(hex->get_ref<const std::string&>());
  }
  // Reached with no data when the second member has some other name, or when its text or hex does
  // not convert.
  if (!data) return std::nullopt;
  value.data = std::move(*data);
  return value;
}

// Decodes and drops the result, so that load accepts exactly the values query_value can read
// later.
bool valid_value(const json::Value& value) {
  return decode_value(value).has_value();
}

// Checks a node and everything below it. The root has depth 0, and the limit of 100 bounds the
// recursion on a file with very deep nesting.
bool valid_node(const json::Value& node, int depth) {
  if (depth > 100 || !node.is_object()) return false;
  auto keys = node.find("keys");
  auto values = node.find("values");
  if (keys == node.end() || !keys->is_object()) return false;
  if (values == node.end() || !values->is_object()) return false;
  for (const auto& [name, child] : keys->items()) {
    if (!valid_node(child, depth + 1)) return false;
  }
  for (const auto& [name, value] : values->items()) {
    if (!valid_value(value)) return false;
  }
  return true;
}

// Missing rights and a read-only file system become the access error callers can tell apart; other
// codes become the general I/O error.
RegistryError io_error(int code) {
  if (code == EACCES || code == EPERM || code == EROFS) return registry_error(kErrorAccessDenied);
  return registry_error(kErrorRegistryIoFailed);
}

// An open key is a place and an access right, not a pointer into a tree, since each operation
// loads a new tree. It refers to its registry, which must therefore outlive it.
class FileKey final : public RegistryKey {
 public:
  FileKey(FileRegistry& registry, FileRegistry::Location at, bool writable)
      : registry_(registry), at_(std::move(at)), writable_(writable) {}

  std::expected<void, RegistryError> set_value(std::string_view name, std::uint32_t type,
                                               std::span<const std::uint8_t> data) override {
    // The right asked for at opening is checked before the registry is called, so a key opened for
    // reading refuses even where the hive is writable.
    if (!writable_) return std::unexpected(registry_error(kErrorAccessDenied));
    return registry_.set_value(at_, name, type, data);
  }
  std::expected<RegistryValue, RegistryError> query_value(std::string_view name) override {
    return registry_.query_value(at_, name);
  }

 private:
  FileRegistry& registry_;
  FileRegistry::Location at_;
  bool writable_;
};

// An exclusive lock on the hive's folder for one read-change-write cycle across processes.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir) {
    // The lock sits on a file of its own because the hive's file is replaced on each save, and a
    // lock on the old file would not hold back a process that opens the new one.
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can interrupt the wait for another process, so the call is repeated in that case.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor releases the lock, so a change must save before its FolderLock goes
    // out of scope.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

FileRegistry::FileRegistry(Options options) : options_(std::move(options)) {}

std::filesystem::path FileRegistry::file_of(RegistryHive hive) const {
  return hive == RegistryHive::kLocalMachine ? options_.machine_dir / "HKLM.json"
                                             : options_.user_dir / "HKCU.json";
}

// Only the machine-wide hive can be refused here. A set machine_writable decides alone; otherwise
// both the file, if there is one, and its folder must be writable.
bool FileRegistry::writable(RegistryHive hive) const {
  if (hive != RegistryHive::kLocalMachine) return true;
  if (options_.machine_writable) return *options_.machine_writable;
  const auto file = file_of(hive);
  std::error_code error;
  if (std::filesystem::exists(file, error) && ::access(file.c_str(), W_OK) != 0) return false;
  // The file is replaced through its folder; the nearest existing folder decides.
  auto dir = options_.machine_dir;
  // With /a/b/c configured and only /a present, the loop stops at /a, where create_key would have
  // to make the missing folders. The root is its own parent, hence the break.
  while (!dir.empty() && !std::filesystem::exists(dir, error)) {
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return ::access(dir.c_str(), W_OK) == 0;
}

// Takes no lock: callers hold mutex_, which is not recursive, and those that go on to save hold
// the FolderLock too.
std::expected<json::Value, RegistryError> FileRegistry::load(RegistryHive hive) const {
  const auto file = file_of(hive);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error;
    // A hive not written yet is an empty one. A file that exists but does not open is an error,
    // because treating it as empty would let the next save wipe it.
    if (!std::filesystem::exists(file, error)) return new_node();
    return std::unexpected(io_error(EIO));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(io_error(EIO));
  auto root = json::parse_strict(text.str());
  // Parsing alone is not enough, since valid JSON of another shape would break the walks that
  // follow.
  if (!root || !valid_node(*root, 0)) return std::unexpected(registry_error(kErrorRegistryCorrupt));
  return std::move(*root);
}

std::expected<void, RegistryError> FileRegistry::save(RegistryHive hive,
                                                      const json::Value& root) const {
  // Writes the whole hive, so root must come from a load under the same FolderLock, or changes
  // made in between are lost.
  auto written = replace_file(file_of(hive), root.dump(1, '\t'), {.mode = 0644});
  if (!written) return std::unexpected(io_error(written.error().code));
  return {};
}

// Splits at backslashes: "Software\Some" gives two parts, and an empty path gives none, which
// means the hive's root. A backslash at the start, at the end or next to another leaves an empty
// part and is refused.
std::expected<std::vector<FileRegistry::Location>, RegistryError> FileRegistry::locate(
    RegistryHive hive, std::string_view path) const {
  std::vector<std::string> parts;
  if (!path.empty()) {
    std::size_t begin = 0;
    while (true) {
      const auto end = path.find('\\', begin);
      auto part = path.substr(begin, end == std::string_view::npos ? path.npos : end - begin);
      // Names are kept as JSON text, which holds only Unicode.
      if (part.empty() || !utf8_to_utf16(part)) {
        return std::unexpected(registry_error(kErrorBadPathname));
      }
      parts.emplace_back(part);
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  if (hive != RegistryHive::kClassesRoot) return std::vector<Location>{{hive, std::move(parts)}};
  std::vector<std::string> classes(std::begin(kClasses), std::end(kClasses));
  classes.insert(classes.end(), parts.begin(), parts.end());
  // "dovra" becomes Software\Classes\dovra in both hives. The order matters: open_key and
  // delete_tree take the first place that exists, and create_key takes the front one.
  return std::vector<Location>{{RegistryHive::kCurrentUser, classes},
                               {RegistryHive::kLocalMachine, classes}};
}

std::expected<std::unique_ptr<RegistryKey>, RegistryError> FileRegistry::open_key(
    RegistryHive hive, std::string_view path, RegistryAccess access) {
  auto places = locate(hive, path);
  if (!places) return std::unexpected(places.error());
  std::lock_guard lock(mutex_);
  for (const auto& at : *places) {
    auto root = load(at.hive);
    // A damaged per-user file ends the call here and does not fall through to the machine-wide
    // key.
    if (!root) return std::unexpected(root.error());
    if (walk(*root, at.parts) == nullptr) continue;
    const bool may_write = writable(at.hive);
    // The first key found decides. Being refused there does not send the search on to the next
    // place.
    if (access == RegistryAccess::kReadWrite && !may_write) {
      return std::unexpected(registry_error(kErrorAccessDenied));
    }
    return std::make_unique<FileKey>(*this, at, access == RegistryAccess::kReadWrite);
  }
  return std::unexpected(registry_error(kErrorFileNotFound));
}

std::expected<std::unique_ptr<RegistryKey>, RegistryError> FileRegistry::create_key(
    RegistryHive hive, std::string_view path) {
  auto places = locate(hive, path);
  if (!places) return std::unexpected(places.error());
  // Keys created through the merged view land in the per-user part.
  Location at = places->front();
  if (!writable(at.hive)) return std::unexpected(registry_error(kErrorAccessDenied));
  std::lock_guard lock(mutex_);
  std::error_code error;
  // The folder has to exist before FolderLock can create its lock file in it.
  std::filesystem::create_directories(file_of(at.hive).parent_path(), error);
  if (error) return std::unexpected(io_error(error.value()));
  FolderLock folder(file_of(at.hive).parent_path());
  auto root = load(at.hive);
  if (!root) return std::unexpected(root.error());
  json::Value* node = &*root;
  bool created = false;
  for (const auto& part : at.parts) {
    // Parts that exist under another spelling are reused, so a key keeps the spelling it was first
    // created with.
    json::Value* child = find_child(*node, part);
    if (child == nullptr) {
      (*node)["keys"][part] = new_node();
      child = &(*node)["keys"][part];
      created = true;
    }
    node = child;
  }
  // Opening a key that is already there leaves the file untouched.
  if (created) {
    if (auto saved = save(at.hive, *root); !saved) return std::unexpected(saved.error());
  }
  return std::make_unique<FileKey>(*this, at, true);
}

std::expected<void, RegistryError> FileRegistry::delete_tree(RegistryHive hive,
                                                             std::string_view path) {
  auto places = locate(hive, path);
  if (!places) return std::unexpected(places.error());
  // The root of a hive cannot be deleted. For kClassesRoot the parts are never empty, since
  // Software and Classes come first.
  if (places->front().parts.empty()) return std::unexpected(registry_error(kErrorAccessDenied));
  std::lock_guard lock(mutex_);
  for (const auto& at : *places) {
    auto root = load(at.hive);
    if (!root) return std::unexpected(root.error());
    if (walk(*root, at.parts) == nullptr) continue;
    if (!writable(at.hive)) return std::unexpected(registry_error(kErrorAccessDenied));
    // Locking waits until the key was found, which shows that the hive's folder exists. Another
    // process may have changed the file since that first load, hence the second one.
    FolderLock folder(file_of(at.hive).parent_path());
    root = load(at.hive);  // again, under the lock
    if (!root) return std::unexpected(root.error());
    std::vector<std::string> parent_parts(at.parts.begin(), at.parts.end() - 1);
    json::Value* parent = walk(*root, parent_parts);
    auto name = parent == nullptr ? std::nullopt : find_child_name(*parent, at.parts.back());
    if (!name) return std::unexpected(registry_error(kErrorFileNotFound));
    (*parent)["keys"].erase(*name);
    // Only the first place holding the key loses it. After a per-user key is deleted through
    // kClassesRoot, a machine-wide one of the same name shows again.
    return save(at.hive, *root);
  }
  return std::unexpected(registry_error(kErrorFileNotFound));
}

std::expected<void, RegistryError> FileRegistry::set_value(const Location& at,
                                                           std::string_view name,
                                                           std::uint32_t type,
                                                           std::span<const std::uint8_t> data) {
  // The name becomes a JSON member name, which must be valid Unicode.
  if (!utf8_to_utf16(name)) return std::unexpected(registry_error(kErrorInvalidParameter));
  if (!writable(at.hive)) return std::unexpected(registry_error(kErrorAccessDenied));
  std::lock_guard lock(mutex_);
  std::error_code error;
  std::filesystem::create_directories(file_of(at.hive).parent_path(), error);
  if (error) return std::unexpected(io_error(error.value()));
  FolderLock folder(file_of(at.hive).parent_path());
  auto root = load(at.hive);
  if (!root) return std::unexpected(root.error());
  json::Value* node = walk(*root, at.parts);
  // The key was there when it was opened, so its absence now means it was deleted since, and it is
  // not created again.
  if (node == nullptr) return std::unexpected(registry_error(kErrorKeyDeleted));
  auto& values = (*node)["values"];
  std::string stored_name(name);
  for (const auto& [existing, value] : values.items()) {
    if (same_name(existing, name)) {
      // Writing "url protocol" over "URL Protocol" must replace that value under its first
      // spelling, not add a second one beside it.
      stored_name = existing;
      break;
    }
  }
  values[stored_name] = encode_value(type, data);
  return save(at.hive, *root);
}

std::expected<RegistryValue, RegistryError> FileRegistry::query_value(const Location& at,
                                                                      std::string_view name) {
  // No FolderLock is needed for reading: the file is replaced as a whole, so a load sees the old
  // or the new one.
  std::lock_guard lock(mutex_);
  auto root = load(at.hive);
  if (!root) return std::unexpected(root.error());
  json::Value* node = walk(*root, at.parts);
  if (node == nullptr) return std::unexpected(registry_error(kErrorKeyDeleted));
  for (const auto& [existing, value] : (*node)["values"].items()) {
    if (!same_name(existing, name)) continue;
    auto decoded = decode_value(value);
    if (!decoded) return std::unexpected(registry_error(kErrorRegistryCorrupt));
    return std::move(*decoded);
  }
  // The key exists but has no such value. The code is the one open_key gives for a missing key.
  return std::unexpected(registry_error(kErrorFileNotFound));
}

}  // namespace dovra::platform
