// The shell's own services that pages may reach: app, event, resources, window, webview, path,
// and (in their own files) image and menu.
#include <fmt/format.h>
#include <filesystem>
#include <set>

#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/image.hpp"
#include "shell/menu.hpp"

namespace dovra::shell {

// The version of this window shell, answered by "app|shell_version".
inline constexpr std::string_view kShellVersion = "1.0.0";

namespace {

// The three overloads fix the key names that pages read, so renaming a key here changes the
// answers of the window and webview commands built on them.
json::Value to_json(Size size) {
  return {{"width", size.width}, {"height", size.height}};
}
json::Value to_json(Position p) {
  return {{"x", p.x}, {"y", p.y}};
}
// An absent monitor becomes JSON null, so a query such as "current_monitor" still succeeds when
// there is nothing to describe.
json::Value to_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"size", to_json(monitor->size)},
          {"position", to_json(monitor->position)},
          {"scaleFactor", monitor->scale_factor}};
}

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The ranges are compared byte by byte without the locale, so every byte of a multi-byte UTF-8
  // character fails. For example "menu:open/1" passes, while "menu.open" stops at the dot.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads and checks the event name in one place for the four commands of the event service, so that
// a name refused when listening is refused in the same way when emitting.
std::expected<std::string, std::string> event_arg(const Call& call) {
  DOVRA_TRY(event, arg<std::string>(call, "event"));
  if (!valid_event_name(event)) {
    return std::unexpected(invalid_args_message(
        call, "event",
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return event;
}

// Answers from the host's package record and configuration at the time of the call; the listener
// set is the only state the service keeps itself.
class AppService final : public Service {
 public:
  AppService() : Service("app") {
    add_command("version",
                [](Call& c) -> CommandResult { return c.host->package().version.to_string(); });
    add_command("name", [](Call& c) -> CommandResult { return c.host->package().name; });
    add_command("identifier", [](Call& c) -> CommandResult { return c.host->config().identifier; });
    add_command("shell_version", [](Call&) -> CommandResult { return std::string(kShellVersion); });
    add_command("bundle_type", [](Call& c) -> CommandResult {
      // The reader is a function pointer that is null by default in the context, so it is tested
      // before the call. No reader and no recognised kind both answer null to the page.
      auto read = c.host->context().installer_kind;
      auto kind = read ? read() : std::nullopt;
      if (!kind) return nullptr;
      return std::string(installer_kind_name(*kind));
    });
    // Application-level events (dock, reopen...) do not occur on this platform; listeners are
    // accepted and kept so that a page can remove them again.
    add_command("register_listener", [this](Call& c) -> CommandResult {
      DOVRA_TRY(event, arg<std::string>(c, "event"));
      DOVRA_TRY(handler, arg<std::uint32_t>(c, "handler"));
      // The mutex guards the set shared by the two listener commands. Registering the same event
      // and handler twice keeps one entry, so a single removal drops it.
      std::lock_guard lock(mutex_);
      listeners_.insert({event, handler});
      return nullptr;
    });
    add_command("remove_listener", [this](Call& c) -> CommandResult {
      DOVRA_TRY(event, arg<std::string>(c, "event"));
      DOVRA_TRY(id, arg<std::uint32_t>(c, "id"));
      std::lock_guard lock(mutex_);
      // Erasing a pair that was never registered does nothing, and the call still succeeds.
      listeners_.erase({event, id});
      return nullptr;
    });
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::uint32_t>> listeners_;
};

// Forwards page calls to the application's event hub. Listening and unlistening take the web view
// label from the caller and not from an argument, so a page supplies only the event and a number.
class EventService final : public ShellService {
 public:
  explicit EventService(App& app) : ShellService("event", app) {
    add_command("listen", [this](Call& c) -> CommandResult {
      DOVRA_TRY(event, event_arg(c));
      DOVRA_TRY(handler, arg<std::uint32_t>(c, "handler"));
      return app_.events().listen(c.webview->label(), event, handler);
    });
    add_command("unlisten", [this](Call& c) -> CommandResult {
      DOVRA_TRY(event, event_arg(c));
      DOVRA_TRY(id, arg<std::uint32_t>(c, "eventId"));
      app_.events().unlisten(c.webview->label(), event, id);
      return nullptr;
    });
    add_command("emit", [](Call& c) -> CommandResult {
      DOVRA_TRY(event, event_arg(c));
      // A missing payload is not an error: it is sent on as JSON null, here and in "emit_to".
      DOVRA_TRY(payload, optional_arg<json::Value>(c, "payload"));
      c.host->emit(event, payload.value_or(nullptr));
      return nullptr;
    });
    add_command("emit_to", [this](Call& c) -> CommandResult {
      DOVRA_TRY(event, event_arg(c));
      DOVRA_TRY(target, arg<json::Value>(c, "target"));
      DOVRA_TRY(payload, optional_arg<json::Value>(c, "payload"));
      // A target is a label, or an object {kind, label} naming a window or web view.
      std::string label;
      // Only the label of a target object is used; its kind is ignored. Thus "main" and {"kind":
      // "Window", "label": "main"} address the same target, and an object without a string label
      // is refused.
      if (target.is_string()) {
        label = target.get<std::string>();
      } else if (target.is_object() && target.contains("label") && target["label"].is_string()) {
        label = target["label"].get<std::string>();
      } else {
        return std::unexpected(
            invalid_args_message(c, "target", "expected a label or an object with a label"));
      }
      app_.events().emit_to(label, event, payload.value_or(nullptr));
      return nullptr;
    });
  }
};

class ResourcesService final : public Service {
 public:
  ResourcesService() : Service("resources") {
    add_command("close", [](Call& c) -> CommandResult {
      DOVRA_TRY(rid, arg<std::uint32_t>(c, "rid"));
      // The web view's own table first, then the application's.
      auto closed = c.webview->resources().find_any(rid) ? c.webview->resources().close(rid)
                                                         : c.host->resources().close(rid);
      if (!closed) return std::unexpected(closed.error());
      return nullptr;
    });
  }
};

// Window queries run on the main thread: the backend's windows live there.
class WindowService final : public ShellService {
 public:
  // Most commands here are a state part paired with a small function that picks the answer from
  // the state; query() supplies the shared work of finding the window and reporting a missing one.
  // The final `true` given to add_command is what asks for the main thread, so a new command that
  // touches the backend needs it too.
  explicit WindowService(App& app) : ShellService("window", app) {
    query("title", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.title; });
    query("inner_size", WindowParts::kGeometry,
          [](const WindowState& s) { return to_json(s.inner_size); });
    query("outer_size", WindowParts::kGeometry,
          [](const WindowState& s) { return to_json(s.outer_size); });
    query("inner_position", WindowParts::kGeometry,
          [](const WindowState& s) { return to_json(s.inner_position); });
    query("outer_position", WindowParts::kGeometry,
          [](const WindowState& s) { return to_json(s.outer_position); });
    query("scale_factor", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.scale_factor; });
    query("is_fullscreen", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.fullscreen; });
    query("is_minimized", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.minimized; });
    query("is_maximized", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.maximized; });
    query("is_focused", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.focused; });
    query("is_decorated", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.decorated; });
    query("is_resizable", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.resizable; });
    query("is_maximizable", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.maximizable; });
    query("is_minimizable", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.minimizable; });
    query("is_closable", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.closable; });
    query("is_visible", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.visible; });
    query("is_enabled", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.enabled; });
    query("is_always_on_top", WindowParts::kBasic,
          [](const WindowState& s) -> json::Value { return s.always_on_top; });
    query("current_monitor", WindowParts::kMonitors,
          [](const WindowState& s) { return to_json(s.current_monitor); });
    query("primary_monitor", WindowParts::kMonitors,
          [](const WindowState& s) { return to_json(s.primary_monitor); });
    query("available_monitors", WindowParts::kMonitors, [](const WindowState& s) {
      // Starts as an explicit array so that having no monitors answers [] and not null.
      json::Value list = json::Value::array();
      for (const auto& m : s.monitors) list.push_back(to_json(std::optional<Monitor>(m)));
      return list;
    });
    query("cursor_position", WindowParts::kCursor,
          [](const WindowState& s) { return to_json(s.cursor); });
    query("theme", WindowParts::kBasic, [](const WindowState& s) -> json::Value {
      // Two values only: whatever is not dark is reported as "light".
      return s.theme == Theme::kDark ? "dark" : "light";
    });
    add_command(
        "monitor_from_point",
        [this](Call& c) -> CommandResult {
          DOVRA_TRY(x, arg<double>(c, "x"));
          DOVRA_TRY(y, arg<double>(c, "y"));
          DOVRA_TRY(state, state_of(c, WindowParts::kMonitors));
          // Left and top edges belong to a monitor, right and bottom edges do not, so adjoining
          // monitors never both claim a point. With one 1920 wide at x 0 and the next at x 1920,
          // the point x = 1920 falls to the second. Where monitors overlap, the first in the list
          // wins.
          for (const auto& m : state.monitors) {
            if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
                y < m.position.y + m.size.height) {
              return to_json(std::optional<Monitor>(m));
            }
          }
          // A point outside all monitors is a valid question and answers null, not a failure.
          return nullptr;
        },
        true);
    add_command(
        "get_all_windows",
        [this](Call&) -> CommandResult {
          json::Value labels = json::Value::array();
          // Several web views can share a window, so the set lets each window label through once
          // while the array keeps the order of first appearance. Web views in "main", "main" and
          // "settings" give ["main", "settings"].
          std::set<std::string> seen;
          for (const auto& w : app_.webviews()) {
            if (seen.insert(w->window_label()).second) labels.push_back(w->window_label());
          }
          return labels;
        },
        true);
    add_command(
        "internal_toggle_maximize",
        [this](Call& c) -> CommandResult {
          // The label is needed here for the toggle, and state_of() derives the same one again
          // from the same arguments, so the check and the toggle concern one window.
          DOVRA_TRY(label, window_label(c));
          DOVRA_TRY(state, state_of(c, WindowParts::kBasic));
          // A window that cannot be resized is left as it is, and the page still gets a null
          // success.
          if (state.resizable) app_.backend().toggle_maximize(label);
          return nullptr;
        },
        true);
  }

  // The window a call names with "label", or the caller's own window.
  static std::expected<std::string, std::string> window_label(const Call& c) {
    DOVRA_TRY(label, optional_arg<std::string>(c, "label"));
    return label.value_or(c.webview->window_label());
  }
  // Resolves the window and reads its state anew for each call, so nothing is cached between
  // queries. A label without a window becomes a failure text here, which lets callers use the
  // returned state without a further check.
  std::expected<WindowState, std::string> state_of(const Call& c, WindowParts parts) {
    DOVRA_TRY(label, window_label(c));
    auto state = app_.backend().window_state(label, parts);
    if (!state) return std::unexpected("window not found");
    return *state;
  }

 private:
  // Registers a read-only command that fetches `parts` of the state and answers with what `f`
  // makes of it. The parts asked for should cover the fields `f` reads: a size goes with
  // kGeometry, a monitor with kMonitors.
  template <class F>
  void query(std::string name, WindowParts parts, F f) {
    add_command(
        std::move(name),
        [this, parts, f](Call& c) -> CommandResult {
          DOVRA_TRY(state, state_of(c, parts));
          return json::Value(f(state));
        },
        true);
  }
};

// Unlike the window service, its optional "label" argument names a web view, from which the window
// is then found.
class WebViewService final : public ShellService {
 public:
  explicit WebViewService(App& app) : ShellService("webview", app) {
    add_command(
        "get_all_webviews",
        [this](Call&) -> CommandResult {
          json::Value list = json::Value::array();
          // One entry for each web view, with no merging by window, so a window label may appear
          // more than once.
          for (const auto& w : app_.webviews()) {
            list.push_back({{"windowLabel", w->window_label()}, {"label", w->label()}});
          }
          return list;
        },
        true);
    add_command(
        "webview_position",
        [this](Call& c) -> CommandResult {
          DOVRA_TRY(state, webview_state(c));
          return to_json(state.webview_position);
        },
        true);
    add_command(
        "webview_size",
        [this](Call& c) -> CommandResult {
          DOVRA_TRY(state, webview_state(c));
          return to_json(state.webview_size);
        },
        true);
    add_command(
        "internal_toggle_devtools",
        [this](Call& c) -> CommandResult {
          // Acts on the calling web view only; no label argument is read.
          app_.backend().toggle_devtools(c.webview->label());
          return nullptr;
        },
        true);
  }

 private:
  std::expected<WindowState, std::string> webview_state(const Call& c) {
    DOVRA_TRY(label, optional_arg<std::string>(c, "label"));
    // With a label the lookup can come back empty, hence the test below; without one the caller's
    // own web view is used.
    auto webview = label ? app_.find_webview(*label) : c.webview;
    if (!webview) return std::unexpected("webview not found");
    // The backend keeps web view position and size in the state of the containing window, so the
    // query goes by window label and asks for the geometry part that both commands read.
    auto state = app_.backend().window_state(webview->window_label(), WindowParts::kGeometry);
    if (!state) return std::unexpected("window not found");
    return *state;
  }
};

// Path arithmetic for pages. Apart from finding base folders and the current directory, the
// commands work on the text of a path: they do not check that it exists and do not follow symbolic
// links.
class PathService final : public Service {
 public:
  PathService() : Service("path") {
    namespace fs = std::filesystem;
    add_command("resolve_directory", [](Call& c) -> CommandResult {
      DOVRA_TRY(directory, arg<std::string>(c, "directory"));
      DOVRA_TRY(path, optional_arg<std::string>(c, "path"));
      DOVRA_TRY(base, base_directory(*c.host, directory));
      // An empty path is skipped because appending it would add a trailing separator to the base.
      if (path && !path->empty()) base /= *path;
      return base.string();
    });
    add_command("resolve", [](Call& c) -> CommandResult {
      DOVRA_TRY(paths, arg<std::vector<std::string>>(c, "paths"));
      // The error overload keeps a failed lookup from throwing; the base is then empty and the
      // result stays relative. Components are appended in order and an absolute one replaces what
      // came before. From /home/u, ["a", "../b"] gives /home/u/b.
      std::error_code error;
      fs::path out = fs::current_path(error);
      for (const auto& p : paths) out /= p;
      return out.lexically_normal().string();
    });
    add_command("normalize", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      // Normalising an empty path yields an empty one, so "." is answered explicitly. Otherwise
      // "a/./b/../c" becomes "a/c".
      if (path.empty()) return std::string(".");
      return fs::path(path).lexically_normal().string();
    });
    add_command("join", [](Call& c) -> CommandResult {
      DOVRA_TRY(paths, arg<std::vector<std::string>>(c, "paths"));
      // Starts from an empty path, not the current directory, so relative parts stay relative:
      // ["a", "..", "b"] gives "b". An empty list gives an empty string.
      fs::path out;
      for (const auto& p : paths) out /= p;
      return out.lexically_normal().string();
    });
    add_command("dirname", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      // "/a/b.txt" gives "/a", a bare "b.txt" has no parent and fails, and the root gives itself.
      auto parent = fs::path(path).parent_path();
      if (parent.empty()) return std::unexpected("path does not have a parent");
      return parent.string();
    });
    add_command("extname", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      // Only the last suffix counts: "archive.tar.gz" gives "gz". A leading dot does not start an
      // extension, so ".profile" fails.
      auto ext = fs::path(path).extension().string();
      if (ext.empty()) return std::unexpected("path does not have an extension");
      // Drops the dot; the empty case was returned above, so there is at least one character to
      // skip.
      return ext.substr(1);
    });
    add_command("basename", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      DOVRA_TRY(ext, optional_arg<std::string>(c, "ext"));
      // A path that ends in a separator has an empty file name and fails below.
      auto name = fs::path(path).filename().string();
      if (name.empty()) return std::unexpected("path does not have a file name");
      // The suffix is removed only if something remains: "notes.txt" with ".txt" gives "notes",
      // but a file named just ".txt" keeps its name. The size test comes before the subtraction's
      // result is used, so the new length is at least one.
      if (ext && name.ends_with(*ext) && name.size() > ext->size()) {
        name.resize(name.size() - ext->size());
      }
      return name;
    });
    add_command("is_absolute", [](Call& c) -> CommandResult {
      DOVRA_TRY(path, arg<std::string>(c, "path"));
      return fs::path(path).is_absolute();
    });
  }

 private:
  // Maps the directory names pages use to real folders. Names beginning with "app" get the
  // configured identifier appended, so they are private to this application, while the plain ones
  // answer the shared folder itself. Matching is exact and case-sensitive, and an unlisted name
  // fails.
  static std::expected<std::filesystem::path, std::string> base_directory(ServiceHost& app,
                                                                          std::string_view name) {
    auto& os = platform::current();
    // Turns a folder the platform cannot supply into a failure text, so the branches below can
    // pass it on unchanged.
    auto folder =
        [&](platform::KnownFolder f) -> std::expected<std::filesystem::path, std::string> {
      auto path = os.known_folder(f);
      if (!path) return std::unexpected("unknown path");
      return *path;
    };
    const std::string& id = app.config().identifier;
    using platform::KnownFolder;
    if (name == "appData" || name == "appConfig") {
      DOVRA_TRY(base, folder(KnownFolder::kRoamingAppData));
      return base / id;
    }
    if (name == "appLocalData" || name == "appCache") {
      DOVRA_TRY(base, folder(KnownFolder::kLocalAppData));
      return base / id;
    }
    // Logs sit one level below the local data folder: with the identifier "demo" the result ends
    // in demo/logs.
    if (name == "appLog") {
      DOVRA_TRY(base, folder(KnownFolder::kLocalAppData));
      return base / id / "logs";
    }
    if (name == "data" || name == "config") return folder(KnownFolder::kRoamingAppData);
    if (name == "localData" || name == "cache") return folder(KnownFolder::kLocalAppData);
    if (name == "temp") return os.temp_dir();
    // Both names mean the folder that holds the running executable, not the executable file.
    if (name == "resource" || name == "executable") {
      auto exe = os.executable_path();
      if (!exe) return std::unexpected(exe.error().message);
      return exe->parent_path();
    }
    // Taken from the environment, so it fails when HOME is not set.
    if (name == "home") {
      if (auto home = os.get_env("HOME")) return std::filesystem::path(*home);
      return std::unexpected("unknown path");
    }
    return std::unexpected(fmt::format("unknown directory `{}`", name));
  }
};

}  // namespace

// Ownership of each service passes to the application. Those constructed with `app` use it again
// whenever a command runs, so it must stay alive for as long as they can be called.
void register_core_services(App& app) {
  // The core services have no settings and cannot fail to register.
  (void)app.register_service(std::make_unique<AppService>());
  (void)app.register_service(std::make_unique<EventService>(app));
  (void)app.register_service(std::make_unique<ResourcesService>());
  (void)app.register_service(std::make_unique<WindowService>(app));
  (void)app.register_service(std::make_unique<WebViewService>(app));
  (void)app.register_service(std::make_unique<PathService>());
  (void)app.register_service(make_image_service());
  (void)app.register_service(make_menu_service(app));
}

}  // namespace dovra::shell
