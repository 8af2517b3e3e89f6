#include "platform/posix/desktop_url_schemes.hpp"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/file_replace.hpp"

namespace dovra::platform {

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct StrvFree {
  void operator()(char** p) const { g_strfreev(p); }
};
struct KeyFileFree {
  void operator()(GKeyFile* p) const { g_key_file_free(p); }
};
using GText = std::unique_ptr<char, GFree>;
using AppInfo = std::unique_ptr<GAppInfo, GUnref>;
using Strv = std::unique_ptr<char*, StrvFree>;
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";

std::string os_failure(int code) {
  return describe(OsError::from_errno(code));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Schemes are compared without regard to case; GIO looks the lower-case form up.
std::string content_type(std::string_view scheme) {
  return "x-scheme-handler/" + lower(scheme);
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The entry of that desktop-file id as GIO finds it in the applications folders, or nothing.
AppInfo find_entry(const std::string& id) {
  return AppInfo(G_APP_INFO(g_desktop_app_info_new(id.c_str())));
}

bool names_executable(GAppInfo* entry, std::string_view executable) {
  const char* exec = g_app_info_get_commandline(entry);
  if (exec == nullptr) return false;
  auto program = exec_program(exec);
  return program && same_program(*program, executable);
}

// Whether the entry opens links of the type with one link as its argument.
bool opens_links_of(GAppInfo* entry, const std::string& type) {
  const char* exec = g_app_info_get_commandline(entry);
  if (exec == nullptr ||
      (std::strstr(exec, "%u") == nullptr && std::strstr(exec, "%U") == nullptr)) {
    return false;
  }
  const char** types = g_app_info_get_supported_types(entry);
  for (; types != nullptr && *types != nullptr; ++types) {
    if (type == *types) return true;
  }
  return false;
}

// GIO notices files that other code changes through file monitors, a moment later; this waits
// until it has, for a limited time.
template <typename Seen>
void settle(Seen seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The desktop-file ids of a type's line in a group of a mimeapps.list.
std::vector<std::string> ids_of(GKeyFile* list, const char* group, const std::string& type) {
  gsize count = 0;
  Strv ids(g_key_file_get_string_list(list, group, type.c_str(), &count, nullptr));
  std::vector<std::string> out;
  for (gsize i = 0; ids && i < count; ++i) {
    if (ids.get()[i][0] != '\0') out.emplace_back(ids.get()[i]);
  }
  return out;
}

// Takes the ids that are ours out of the type's line in a group; the line goes when none is
// left, and the group when it has no line left. True when something was taken.
template <typename Ours>
bool drop_ours(GKeyFile* list, const char* group, const std::string& type, Ours ours) {
  const auto ids = ids_of(list, group, type);
  std::vector<const char*> kept;
  for (const auto& id : ids) {
    if (!ours(id)) kept.push_back(id.c_str());
  }
  if (kept.size() == ids.size()) return false;
  if (!kept.empty()) {
    g_key_file_set_string_list(list, group, type.c_str(), kept.data(), kept.size());
    return true;
  }
  g_key_file_remove_key(list, group, type.c_str(), nullptr);
  gsize left = 0;
  Strv keys(g_key_file_get_keys(list, group, &left, nullptr));
  if (left == 0) g_key_file_remove_group(list, group, nullptr);
  return true;
}

// Takes our ids out of a type's default and added associations in a mimeapps.list. A missing or
// unreadable file has nothing of ours. Without the right to write the file, nothing is changed
// and the failure says so.
template <typename Ours>
std::expected<void, std::string> drop_ours_from_list(const std::filesystem::path& path,
                                                     const std::string& type, Ours ours,
                                                     std::optional<bool> writable) {
  KeyFile list(g_key_file_new());
  if (!g_key_file_load_from_file(
          list.get(), path.c_str(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          nullptr)) {
    return {};
  }
  bool changed = drop_ours(list.get(), kDefaultGroup, type, ours);
  changed = drop_ours(list.get(), kAddedGroup, type, ours) || changed;
  if (!changed) return {};
  if (writable == false) return std::unexpected(os_failure(EACCES));
  struct stat info {};
  const mode_t mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  gsize size = 0;
  GText text(g_key_file_to_data(list.get(), &size, nullptr));
  // A list kept elsewhere and linked here (dotfiles in a repository) stays a link: its final
  // target gets the new contents.
  auto written =
      replace_file(path, std::string_view(text.get(), size), {.follow_links = true, .mode = mode});
  if (!written) return std::unexpected(describe(written.error()));
  return {};
}

// After a plain file replaced the symbolic link `path` whose text was `link`: the file's contents
// go into the link's final target (which keeps its mode), and a new link takes the file's place
// in one rename. Nothing is done when `path` is no plain file.
std::expected<void, std::string> put_link_back(const std::filesystem::path& path,
                                               const std::filesystem::path& link) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(describe(OsError::from_errno(EIO)));
  // The new link is made beside the file first: its target, relative or not, then resolves as
  // the old link's did.
  const std::filesystem::path temp =
      path.parent_path() / fmt::format(".{}.{}.link", path.filename().string(), ::getpid());
  std::error_code error;
  std::filesystem::remove(temp, error);
  std::filesystem::create_symlink(link, temp, error);
  if (error) return std::unexpected(describe(OsError::from(error)));
  auto fail = [&](const OsError& failure) -> std::expected<void, std::string> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(describe(failure));
  };
  auto target = final_target(temp);
  if (!target) return fail(target.error());
  if (auto written = replace_file(*target, contents); !written) return fail(written.error());
  std::filesystem::rename(temp, path, error);
  if (error) return fail(OsError::from(error));
  return {};
}

// The system's mimeapps.list files in GIO's order: under each of $XDG_CONFIG_DIRS, then under
// each of $XDG_DATA_DIRS' applications folders, the lists of the current desktops before the
// common one.
std::vector<std::filesystem::path> system_lists() {
  std::vector<std::string> names;
  if (const char* desktops = g_getenv("XDG_CURRENT_DESKTOP"); desktops != nullptr) {
    Strv split(g_strsplit(desktops, ":", -1));
    for (char** name = split.get(); *name != nullptr; ++name) {
      if (**name != '\0') names.push_back(lower(*name) + "-mimeapps.list");
    }
  }
  names.emplace_back("mimeapps.list");
  std::vector<std::filesystem::path> lists;
  for (const char* const* dir = g_get_system_config_dirs(); *dir != nullptr; ++dir) {
    for (const auto& name : names) lists.push_back(std::filesystem::path(*dir) / name);
  }
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    for (const auto& name : names) {
      lists.push_back(std::filesystem::path(*dir) / "applications" / name);
    }
  }
  return lists;
}

std::filesystem::path user_applications() {
  return std::filesystem::path(g_get_user_data_dir()) / "applications";
}

// Removes our entry file; true when there was one.
std::expected<bool, std::string> remove_entry(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_failure(errno));
}

}  // namespace

std::string handler_entry_id(std::string_view identifier, std::string_view scheme) {
  return fmt::format("{}.handler-{}.desktop", identifier, lower(scheme));
}

std::string exec_line(std::string_view executable) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = executable.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : executable) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    if (c == '%') out.push_back('%');  // "%%" is a literal percent sign
  }
  if (quoted) out.push_back('"');
  return out + " %u";
}

std::optional<std::string> exec_program(std::string_view exec) {
  const std::string text(exec);
  int count = 0;
  char** argv = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &count, &argv, nullptr)) return std::nullopt;
  Strv args(argv);
  if (count < 1) return std::nullopt;
  const std::string_view first = args.get()[0];
  std::string program;
  for (std::size_t i = 0; i < first.size(); ++i) {
    program.push_back(first[i]);
    if (first[i] == '%' && i + 1 < first.size() && first[i + 1] == '%') ++i;
  }
  return program;
}

bool same_program(std::string_view program, std::string_view executable) {
  if (program.empty() || executable.empty()) return false;
  std::filesystem::path path;
  if (program.find('/') == std::string_view::npos) {
    GText found(g_find_program_in_path(std::string(program).c_str()));
    if (!found) return false;
    path = found.get();
  } else if (program.front() == '/') {
    path = program;
  } else {
    return false;  // relative to a folder we cannot know
  }
  std::error_code first, second;
  const auto named = std::filesystem::weakly_canonical(path, first);
  const auto running = std::filesystem::weakly_canonical(std::filesystem::path(executable), second);
  return !first && !second && named == running;
}

std::expected<bool, std::string> DesktopUrlSchemes::is_registered(std::string_view scheme,
                                                                  const SchemeOwner& owner) {
  if (!valid_scheme_name(scheme)) return false;
  const std::string type = content_type(scheme);
  AppInfo handler(g_app_info_get_default_for_type(type.c_str(), FALSE));
  if (!handler) return false;
  if (!owner.executable) return std::unexpected(owner.executable.error());
  return names_executable(handler.get(), *owner.executable);
}

std::expected<void, std::string> DesktopUrlSchemes::register_handler(std::string_view scheme,
                                                                     const SchemeOwner& owner) {
  if (!owner.executable) return std::unexpected(owner.executable.error());
  const std::string& executable = *owner.executable;
  if (!g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
    return std::unexpected(
        fmt::format("the program's path is not UTF-8 text, which a desktop entry cannot hold"));
  }
  std::lock_guard lock(mutex_);
  const std::string type = content_type(scheme);
  const std::string own_id = handler_entry_id(owner.identifier, scheme);
  const auto own_file = user_applications() / own_id;

  // The installed package's entry, when it already starts this program with links of the scheme.
  AppInfo entry = find_entry(owner.identifier + ".desktop");
  if (entry && !(opens_links_of(entry.get(), type) && names_executable(entry.get(), executable))) {
    entry.reset();
  }
  if (entry) {
    auto removed = remove_entry(own_file);  // one entry of ours is enough
    if (!removed) return std::unexpected(removed.error());
    if (*removed) settle([&] { return !find_entry(own_id); }, options_.settle);
  } else {
    if (g_mkdir_with_parents(user_applications().c_str(), 0700) != 0) {
      return std::unexpected(os_failure(errno));
    }
    KeyFile keys(g_key_file_new());
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE,
                          G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, owner.name.c_str());
    g_key_file_set_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          exec_line(executable).c_str());
    g_key_file_set_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_ICON, owner.identifier.c_str());
    g_key_file_set_boolean(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    const char* types[] = {type.c_str()};
    g_key_file_set_string_list(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, types, 1);
    gsize size = 0;
    GText text(g_key_file_to_data(keys.get(), &size, nullptr));
    if (auto written = replace_file(own_file, std::string_view(text.get(), size),
                                    {.follow_links = true, .mode = 0644});
        !written) {
      return std::unexpected(describe(written.error()));
    }
    entry.reset(G_APP_INFO(g_desktop_app_info_new_from_filename(own_file.c_str())));
    if (!entry) return std::unexpected(fmt::format("{} is not a desktop entry", own_file.string()));
  }

  // GIO writes the user's list by replacing the file, which turns a list kept elsewhere and
  // linked here (dotfiles in a repository) into a plain file: the link is put back after it.
  const auto user_list = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  std::error_code link_error;
  const auto link = std::filesystem::read_symlink(user_list, link_error);
  GError* error = nullptr;
  const bool set = g_app_info_set_as_default_for_type(entry.get(), type.c_str(), &error);
  if (!link_error) {
    if (auto kept = put_link_back(user_list, link); !kept) {
      if (!set) g_clear_error(&error);
      return kept;
    }
  }
  if (!set) return std::unexpected(take_error(error));
  const std::string id =
      g_app_info_get_id(entry.get()) != nullptr ? g_app_info_get_id(entry.get()) : std::string();
  settle([&] { return find_entry(id) != nullptr; }, options_.settle);
  return {};
}

std::expected<void, std::string> DesktopUrlSchemes::unregister_handler(std::string_view scheme,
                                                                       const SchemeOwner& owner) {
  if (!owner.executable) return std::unexpected(owner.executable.error());
  const std::string& executable = *owner.executable;
  std::lock_guard lock(mutex_);
  const std::string type = content_type(scheme);
  const std::string own_id = handler_entry_id(owner.identifier, scheme);
  // Ours: our own entry, and any entry that starts this program (the package's).
  auto ours = [&](const std::string& id) {
    if (id == own_id) return true;
    AppInfo entry = find_entry(id);
    return entry && names_executable(entry.get(), executable);
  };

  for (const auto& list : system_lists()) {
    if (auto dropped = drop_ours_from_list(list, type, ours, options_.system_writable); !dropped) {
      return dropped;
    }
  }
  const auto user_list = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  if (auto dropped = drop_ours_from_list(user_list, type, ours, std::nullopt); !dropped) {
    return dropped;
  }
  auto removed = remove_entry(user_applications() / own_id);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) settle([&] { return !find_entry(own_id); }, options_.settle);
  return {};
}

}  // namespace dovra::platform
