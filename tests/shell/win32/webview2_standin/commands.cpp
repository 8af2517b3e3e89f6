// The test's commands: each raises what the runtime would raise for a page, a network or a user,
// and replies with what the backend answered. README.md lists them.
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "objects.hpp"

namespace dovra::standin {
namespace {

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Controller& controller_for(const Json& command) {
  auto& controllers = state().controllers;
  if (controllers.empty()) throw CommandError("no controller yet");
  const std::size_t n = command.value("view", controllers.size());
  if (n < 1 || n > controllers.size()) throw CommandError("no such view");
  return *controllers[n - 1].get();
}

Ref<Frame> frame_for(const Json& command) {
  const auto found = state().frames.find(command.at("frame").get<int>());
  if (found == state().frames.end()) throw CommandError("no such frame");
  return found->second;
}

std::wstring text_of(const Json& command, const char* key) {
  return wide(command.at(key).get<std::string>());
}

// The runtime's filter match: `*` any run of characters, `?` one, a backslash makes either
// literal; over the whole URI without its fragment.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (wildcard_match(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] == L'?') return wildcard_match(pattern.substr(1), text.substr(1));
  if (pattern[0] == L'\\' && pattern.size() > 1 && (pattern[1] == L'*' || pattern[1] == L'?')) {
    pattern.remove_prefix(1);
  }
  return pattern[0] == text[0] && wildcard_match(pattern.substr(1), text.substr(1));
}

// message {view?, frame?, source?, text | json, repeat?, pad?, then_load?}: a page's
// postMessage. `text` is a string the page posted (repeated `repeat` times, then `pad` spaces),
// `json` the JSON text of anything else. With `then_load` true, a new document comes into the
// view or the frame right after (ContentLoading), before the backend's loop turns again.
void deliver_message(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  auto args = WebMessageArgs::make();
  Ref<Frame> frame;
  if (command.contains("frame")) frame = frame_for(command);
  args->source = command.contains("source") ? text_of(command, "source")
                 : frame                    ? frame->source
                                            : controller.view->source;
  if (command.contains("text")) {
    std::string text = command.at("text").get<std::string>();
    const std::size_t repeat = command.value("repeat", std::size_t{1});
    std::string repeated;
    repeated.reserve(text.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) repeated += text;
    repeated.append(command.value("pad", std::size_t{0}), ' ');
    args->json = wide(Json(repeated).dump(-1, ' ', false, Json::error_handler_t::replace));
    args->text = wide(repeated);
  } else {
    args->json = text_of(command, "json");
  }
  std::size_t handlers;
  if (frame) {
    handlers = frame->web_message.fire(frame->as<ICoreWebView2Frame>(),
                                       args->as<ICoreWebView2WebMessageReceivedEventArgs>());
  } else {
    handlers = controller.view->web_message.fire(
        controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2WebMessageReceivedEventArgs>());
  }
  if (command.value("then_load", false)) {
    auto loading = ContentLoadingArgs::make();
    if (frame) {
      frame->content_loading.fire(frame->as<ICoreWebView2Frame>(),
                                  loading->as<ICoreWebView2ContentLoadingEventArgs>());
    } else {
      controller.view->content_loading.fire(controller.view->as<ICoreWebView2>(),
                                            loading->as<ICoreWebView2ContentLoadingEventArgs>());
    }
  }
  reply(id, {{"handlers", handlers}});
}

// frame {view?, name, source}: a frame made in the top document.
void create_frame(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  auto& s = state();
  const int number = s.next_frame++;
  auto frame = Frame::make(number, text_of(command, "name"), text_of(command, "source"));
  s.frames[number] = frame;
  auto args = FrameCreatedArgs::make();
  args->frame = frame;
  const auto handlers = controller.view->frame_created.fire(
      controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2FrameCreatedEventArgs>());
  reply(id, {{"frame", number}, {"handlers", handlers}});
}

// destroy_frame {frame}
void destroy_frame(const Json& id, const Json& command) {
  auto frame = frame_for(command);
  frame->destroyed = true;
  const auto handlers =
      frame->destroyed_event.fire(frame->as<ICoreWebView2Frame>(), static_cast<IUnknown*>(nullptr));
  state().frames.erase(frame->number);
  reply(id, {{"handlers", handlers}});
}

// request {view?, uri, method?, headers?: {name: value}, context?}: a resource the page loads.
// Replies {"matched": false} when no filter takes it, else {"matched": true, "handlers",
// "response": {...} or null}, once a deferral taken by the backend is complete.
void request_resource(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  const std::wstring uri = text_of(command, "uri");
  const auto context = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
      command.value("context", static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)));
  const std::wstring_view without_fragment = std::wstring_view(uri).substr(0, uri.find(L'#'));
  bool matched = false;
  for (const auto& [pattern, filter_context] : controller.view->filters) {
    matched |=
        (filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context) &&
        wildcard_match(pattern, without_fragment);
  }
  if (!matched) {
    reply(id, {{"matched", false}});
    return;
  }
  Headers headers;
  if (command.contains("headers")) {
    for (const auto& [name, value] : command.at("headers").items()) {
      headers.emplace_back(wide(name), wide(value.get<std::string>()));
    }
  }
  auto args = ResourceRequestedArgs::make();
  args->request = make_request(uri, wide(command.value("method", std::string("GET"))), headers);
  args->context = context;
  const auto handlers = controller.view->resource_requested.fire(
      controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2WebResourceRequestedEventArgs>());
  auto answer = [id, handlers](ResourceRequestedArgs& done) {
    reply(id, {{"matched", true},
               {"handlers", handlers},
               {"deferred", static_cast<bool>(done.deferral)},
               {"response", done.response ? describe_response(done.response.get()) : Json()}});
  };
  if (args->deferral && !args->deferral->completed) {
    args->on_deferral_complete = [args, answer] { answer(*args.get()); };
  } else {
    answer(*args.get());
  }
}

Ref<NavigationCompletedArgs> completion(const Json& command, UINT64 navigation) {
  auto args = NavigationCompletedArgs::make();
  args->id = navigation;
  args->success = command.value("success", true);
  args->status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(command.value(
      "error", static_cast<int>(args->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                              : COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED)));
  return args;
}

// NavigationCompleted, once a navigation: a replaced one the engine reports failed later is not
// raised again. A navigation that completes without its document having come in (a test's own
// command) commits then: its page, or the error page shown for its address; one that was
// replaced, cancelled or became a download leaves the view's document as it was.
void fire_completed(Controller& controller, NavigationCompletedArgs& args) {
  WebView& view = *controller.view.get();
  if (!view.completed.insert(args.id).second) return;
  if (const auto found = view.uncommitted.find(args.id); found != view.uncommitted.end()) {
    if (args.success || (args.status != COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED &&
                         args.status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)) {
      view.source = found->second;
    }
    view.uncommitted.erase(found);
  }
  view.navigation_completed.fire(view.as<ICoreWebView2>(),
                                 args.as<ICoreWebView2NavigationCompletedEventArgs>());
}

Ref<NavigationCompletedArgs> failed(UINT64 navigation, COREWEBVIEW2_WEB_ERROR_STATUS status) {
  auto args = NavigationCompletedArgs::make();
  args->id = navigation;
  args->success = FALSE;
  args->status = status;
  return args;
}

// navigation {view?, uri, user_initiated?, redirected?, complete? (true), success? (true), error?,
// download?}: a main-frame navigation. A navigation still in flight is replaced: it completes as
// failed with CONNECTION_ABORTED before the new one's NavigationStarting, as the runtime reports
// it. Then NavigationStarting and (unless cancelled, or `complete` is false) NavigationCompleted;
// a cancelled one completes with OPERATION_CANCELED. With `download`, the response turns out to
// be a file: DownloadStarting, then the navigation completes as failed with CONNECTION_ABORTED and
// the view keeps its document.
void navigate(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  WebView& view = *controller.view.get();
  if (const auto replaced = std::exchange(view.in_flight, std::nullopt)) {
    fire_completed(controller,
                   *failed(*replaced, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED).get());
  }
  auto starting = NavigationStartingArgs::make();
  starting->uri = text_of(command, "uri");
  starting->user_initiated = command.value("user_initiated", false);
  starting->redirected = command.value("redirected", false);
  starting->id = state().next_navigation++;
  view.navigation_starting.fire(view.as<ICoreWebView2>(),
                                starting->as<ICoreWebView2NavigationStartingEventArgs>());
  if (starting->cancel) {
    fire_completed(controller,
                   *failed(starting->id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED).get());
    reply(id, {{"navigation_id", starting->id}, {"cancelled", true}});
    return;
  }
  if (command.value("download", false)) {
    auto download = DownloadStartingArgs::make();
    const auto handlers = view.download_starting.fire(
        view.as<ICoreWebView2>(), download->as<ICoreWebView2DownloadStartingEventArgs>());
    fire_completed(controller,
                   *failed(starting->id, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED).get());
    reply(id, {{"navigation_id", starting->id},
               {"cancelled", false},
               {"download", {{"handlers", handlers}, {"cancel", !!download->cancel}}}});
    return;
  }
  view.uncommitted[starting->id] = starting->uri;
  if (command.value("complete", true)) {
    fire_completed(controller, *completion(command, starting->id).get());
  } else {
    view.in_flight = starting->id;
  }
  reply(id, {{"navigation_id", starting->id}, {"cancelled", false}});
}

// navigation_completed {view?, navigation_id, success?, error?}: ends one left in flight.
void complete_navigation(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  const auto navigation = command.at("navigation_id").get<UINT64>();
  if (controller.view->in_flight == navigation) controller.view->in_flight.reset();
  fire_completed(controller, *completion(command, navigation).get());
  reply(id);
}

// A document request that no filter took goes to the network. There is none here but loopback,
// where the runtime also takes every *.localhost name: GET the address there and give the status
// the server answered with, or the failure.
Json fetch_from_network(const std::wstring& address) {
  const std::string uri = utf8(address);
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos || uri.compare(0, scheme_end, "http") != 0) {
    return {{"error", "not an http address"}};
  }
  const std::string rest = uri.substr(scheme_end + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  const std::string path = authority.size() < rest.size() ? rest.substr(authority.size()) : "/";
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
  if (host != "localhost" && host != "127.0.0.1" && !host.ends_with(".localhost")) {
    return {{"error", "no network but loopback"}};
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return {{"error", "connection refused"}};
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string answer;
  char buffer[4096];
  for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  closesocket(s);
  const auto space = answer.find(' ');
  if (space == std::string::npos) return {{"error", "no answer"}};
  return {{"status", std::atoi(answer.c_str() + space + 1)}};
}

// frame_navigation {view?, frame?, uri, cross_origin? (true), load? (true)}: a frame's document
// navigates. FrameNavigationStarting on the view (for any frame, nested ones too) and, for a frame
// of the top document, the frame's own NavigationStarting. Unless cancelled, its document request
// goes to the resource filter when the frame is of the top document's origin and to the network
// otherwise (the plain filter sees the top document and same-origin frames only); the frame's
// source becomes `uri` and a new document comes in (ContentLoading). `load` false stops after the
// starting events: the engine loads the document itself.
void navigate_frame(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  WebView& view = *controller.view.get();
  Ref<Frame> frame;
  if (command.contains("frame")) frame = frame_for(command);
  auto starting = NavigationStartingArgs::make();
  starting->uri = text_of(command, "uri");
  starting->id = state().next_navigation++;
  view.frame_navigation_starting.fire(view.as<ICoreWebView2>(),
                                      starting->as<ICoreWebView2NavigationStartingEventArgs>());
  if (frame && !starting->cancel) {
    frame->navigation_starting.fire(frame->as<ICoreWebView2Frame>(),
                                    starting->as<ICoreWebView2NavigationStartingEventArgs>());
  }
  if (starting->cancel || !command.value("load", true)) {
    reply(id, {{"navigation_id", starting->id}, {"cancelled", !!starting->cancel}});
    return;
  }
  Json loaded;
  if (command.value("cross_origin", true)) {
    loaded = {{"network", fetch_from_network(starting->uri)}};
  } else {
    loaded = {{"filtered", true}};
  }
  if (frame) {
    frame->source = starting->uri;
    auto loading = ContentLoadingArgs::make();
    frame->content_loading.fire(frame->as<ICoreWebView2Frame>(),
                                loading->as<ICoreWebView2ContentLoadingEventArgs>());
  }
  loaded["navigation_id"] = starting->id;
  loaded["cancelled"] = false;
  reply(id, loaded);
}

// process_failed {view?, kind? (COREWEBVIEW2_PROCESS_FAILED_KIND, 1: the render process exited)}:
// a browser or renderer process ended. For a renderer the view's document is gone (the page is
// blank until it is loaded again); for the browser process the controller and its view are gone
// for good (every later call on them fails).
void fail_process(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  auto args = ProcessFailedArgs::make();
  args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value(
      "kind", static_cast<int>(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)));
  if (args->kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    controller.closed = true;
  }
  controller.view->in_flight.reset();
  const auto handlers = controller.view->process_failed.fire(
      controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2ProcessFailedEventArgs>());
  reply(id, {{"handlers", handlers}});
}

// new_window {view?, uri, user_initiated? (true)}: window.open or a link with a target.
void request_new_window(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  auto args = NewWindowArgs::make();
  args->uri = text_of(command, "uri");
  args->user_initiated = command.value("user_initiated", true);
  const auto handlers = controller.view->new_window.fire(
      controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2NewWindowRequestedEventArgs>());
  auto answer = [id, handlers](NewWindowArgs& done) {
    reply(id, {{"handlers", handlers},
               {"handled", !!done.handled},
               {"new_window", static_cast<bool>(done.new_window)},
               {"deferred", static_cast<bool>(done.deferral)}});
  };
  if (args->deferral && !args->deferral->completed) {
    args->on_deferral_complete = [args, answer] { answer(*args.get()); };
  } else {
    answer(*args.get());
  }
}

// key {view?, key (virtual key), kind? ("key_down"), ctrl?, shift?, alt?, repeat?}: a key the web
// view's focus would see, with the modifiers held in the thread's keyboard state meanwhile.
void press_key(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  static const std::map<std::string, COREWEBVIEW2_KEY_EVENT_KIND> kinds = {
      {"key_down", COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN},
      {"key_up", COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP},
      {"system_key_down", COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN},
      {"system_key_up", COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP}};
  auto args = AcceleratorKeyArgs::make();
  const auto kind = kinds.find(command.value("kind", std::string("key_down")));
  if (kind == kinds.end()) throw CommandError("unknown key event kind");
  args->kind = kind->second;
  args->key = command.at("key").get<UINT>();
  const bool ctrl = command.value("ctrl", false), shift = command.value("shift", false),
             alt = command.value("alt", false);
  args->status.RepeatCount = command.value("repeat", 1u);
  args->status.ScanCode = MapVirtualKeyW(args->key, MAPVK_VK_TO_VSC);
  args->status.IsMenuKeyDown = alt;
  args->status.IsKeyReleased = args->kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP ||
                               args->kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
  args->lparam = static_cast<INT>(args->status.RepeatCount | (args->status.ScanCode << 16) |
                                  (alt ? 1u << 29 : 0u));
  BYTE saved[256], held[256];
  GetKeyboardState(saved);
  std::copy(std::begin(saved), std::end(saved), std::begin(held));
  const auto hold = [&](int key, bool down) { held[key] = down ? 0x80 : 0; };
  hold(VK_CONTROL, ctrl), hold(VK_LCONTROL, ctrl), hold(VK_SHIFT, shift), hold(VK_LSHIFT, shift);
  hold(VK_MENU, alt), hold(VK_LMENU, alt);
  SetKeyboardState(held);
  const auto handlers =
      controller.accelerator_key.fire(controller.as<ICoreWebView2Controller>(),
                                      args->as<ICoreWebView2AcceleratorKeyPressedEventArgs>());
  SetKeyboardState(saved);
  reply(id, {{"handlers", handlers}, {"handled", !!args->handled}});
}

Json icon_json(HICON icon) {
  if (icon == nullptr) return nullptr;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return nullptr;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return {{"width", bitmap.bmWidth}, {"height", bitmap.bmHeight}};
}

// window {view?}: the top-level window that holds the controller.
void describe_window(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  const HWND window = GetAncestor(controller.parent, GA_ROOT);
  wchar_t title[512];
  const int n = GetWindowTextW(window, title, 512);
  RECT client{}, outer{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  const auto icon = [&](WPARAM which) {
    return reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
  };
  wchar_t class_name[256];
  const int class_length = GetClassNameW(window, class_name, 256);
  reply(id,
        {{"window", reinterpret_cast<std::uintptr_t>(window)},
         {"parent_is_window", window == controller.parent},
         {"title", utf8(std::wstring_view(title, static_cast<std::size_t>(n)))},
         {"class", utf8(std::wstring_view(class_name, static_cast<std::size_t>(class_length)))},
         {"client", {{"width", client.right}, {"height", client.bottom}}},
         {"outer",
          {{"left", outer.left},
           {"top", outer.top},
           {"right", outer.right},
           {"bottom", outer.bottom}}},
         {"visible", !!IsWindowVisible(window)},
         {"dpi", GetDpiForWindow(window)},
         {"icon_big", icon_json(icon(ICON_BIG))},
         {"icon_small", icon_json(icon(ICON_SMALL))},
         {"class_icon", icon_json(reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON)))},
         {"class_icon_small",
          icon_json(reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICONSM)))}});
}

// state {view?}: what the controller and its view hold now.
void describe_state(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  Json filters = Json::array();
  for (const auto& [uri, context] : controller.view->filters) {
    filters.push_back({{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
  }
  const auto& b = controller.bounds;
  const auto& c = controller.background;
  reply(id,
        {{"source", utf8(controller.view->source)},
         {"filters", filters},
         {"bounds", {{"left", b.left}, {"top", b.top}, {"right", b.right}, {"bottom", b.bottom}}},
         {"visible", !!controller.visible},
         {"closed", controller.closed},
         {"background", {{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A}}},
         {"handlers",
          {{"web_message", controller.view->web_message.size()},
           {"web_resource_requested", controller.view->resource_requested.size()},
           {"navigation_starting", controller.view->navigation_starting.size()},
           {"navigation_completed", controller.view->navigation_completed.size()},
           {"new_window_requested", controller.view->new_window.size()},
           {"frame_created", controller.view->frame_created.size()},
           {"accelerator_key_pressed", controller.accelerator_key.size()}}}});
}

// close {view?}: the user closes the top-level window.
void close_window(const Json& id, const Json& command) {
  auto& controller = controller_for(command);
  PostMessageW(GetAncestor(controller.parent, GA_ROOT), WM_CLOSE, 0, 0);
  reply(id);
}

}  // namespace

void run_command(const std::string& line) {
  Json id;
  try {
    const Json command = Json::parse(line);
    id = command.value("id", Json());
    static const std::map<std::string, void (*)(const Json&, const Json&)> commands = {
        {"message", deliver_message},
        {"frame", create_frame},
        {"destroy_frame", destroy_frame},
        {"request", request_resource},
        {"navigation", navigate},
        {"navigation_completed", complete_navigation},
        {"frame_navigation", navigate_frame},
        {"process_failed", fail_process},
        {"new_window", request_new_window},
        {"key", press_key},
        {"window", describe_window},
        {"state", describe_state},
        {"close", close_window}};
    const auto found = commands.find(command.at("cmd").get<std::string>());
    if (found != commands.end()) {
      found->second(id, command);
    } else if (!run_engine_command(id, command)) {
      throw CommandError("unknown command");
    }
  } catch (const std::exception& e) {
    reply(id, {{"error", e.what()}});
  }
}

}  // namespace dovra::standin
