// The stand-in's runtime objects: environment, controller, web view, settings, frames and the
// event arguments. Their slots are filled in runtime.cpp and event_args.cpp; the commands of
// commands.cpp raise their events.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "standin.hpp"

namespace dovra::standin {

// WebView points back at its controller while Controller holds a WebView, so one of the two has to
// be named before it is defined.
struct Controller;

// WebView makes one of these for itself, so a change in one view leaves the others alone. values
// is keyed by the setting's name as the interface spells it, such as "IsScriptEnabled"; a missing
// key is what makes the getter answer its default.
struct Settings : ComObject<Settings, ICoreWebView2Settings6Vtbl> {
  static constexpr const char* kName = "ICoreWebView2Settings";
  static bool answers(REFIID iid);
  static void fill(ICoreWebView2Settings6Vtbl& v);
  std::map<std::string, BOOL> values;  // what the backend set; the runtime's defaults otherwise
  // Text, so it cannot live in values. The version in it is the one get_BrowserVersionString
  // reports: change both together.
  std::wstring user_agent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) StandIn/108.0.1462.37";
};

// A frame of a top document, which commands reach through its number in State::frames. It has
// event lists of its own: frame_navigated raises the frame's ContentLoading and leaves the view's
// list alone.
struct Frame : ComObject<Frame, ICoreWebView2Frame2Vtbl> {
  static constexpr const char* kName = "ICoreWebView2Frame";
  static bool answers(REFIID iid);
  static void fill(ICoreWebView2Frame2Vtbl& v);
  Frame(int n, std::wstring name_, std::wstring source_)
      : number(n), name(std::move(name_)), source(std::move(source_)) {}
  int number;
  std::wstring name, source;
  // The object outlives the frame it stands for, so a backend that still holds it can ask
  // IsDestroyed. Once this is set, the two PostWebMessage calls return an error.
  bool destroyed = false;
  EventList<ICoreWebView2FrameWebMessageReceivedEventHandler> web_message;
  EventList<ICoreWebView2FrameDestroyedEventHandler> destroyed_event;
  EventList<ICoreWebView2FrameNameChangedEventHandler> name_changed;
  EventList<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting;
  EventList<ICoreWebView2FrameNavigationCompletedEventHandler> navigation_completed;
  EventList<ICoreWebView2FrameContentLoadingEventHandler> content_loading;
  EventList<ICoreWebView2FrameDOMContentLoadedEventHandler> dom_content_loaded;
};

// The state behind one ICoreWebView2. Navigations are followed by id: with in_flight at 7 and an
// address under 7 in uncommitted, a content_loading for 7 empties in_flight, moves the address to
// source and drops the entry. One for 6 leaves in_flight at 7, so a late document does not end the
// newer navigation.
struct WebView : ComObject<WebView, ICoreWebView2_4Vtbl> {
  static constexpr const char* kName = "ICoreWebView2";
  static bool answers(REFIID iid);
  static void fill(ICoreWebView2_4Vtbl& v);
  WebView(int n, ICoreWebView2Environment* env)
      : number(n), environment(Ref<ICoreWebView2Environment>::share(env)) {}
  // Counts from 1 in the order the views are made, and is what the recorded "view" fields carry.
  int number;
  Ref<ICoreWebView2Environment> environment;
  // A plain pointer, since a Ref here would close a cycle with Controller::view and neither object
  // would be freed. It is null until CreateCoreWebView2Controller sets it, after both objects
  // exist.
  Controller* controller = nullptr;  // the controller owns its view
  Ref<Settings> settings = Settings::make();
  std::wstring source = L"about:blank";
  std::wstring title;  // the top document's title (get_DocumentTitle)
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  // Counted per view, so the first script of each view gets the id "1".
  int next_script = 1;
  // The main-frame navigation started and not yet completed: a new one replaces it.
  std::optional<UINT64> in_flight;
  // The addresses of navigations started and not yet committed: the source becomes one when its
  // document comes in (ContentLoading), as the runtime's Source changes, not when it starts.
  std::map<UINT64, std::wstring> uncommitted;
  // The navigations completed: each raises NavigationCompleted once.
  std::set<UINT64> completed;
  EventList<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  EventList<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  // These two take the same handler types as the main-frame pair above, so the compiler does not
  // notice a handler put in the wrong list. They are the view's events about its frames; a Frame
  // has navigation lists and handler types of its own.
  EventList<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  EventList<ICoreWebView2NavigationCompletedEventHandler> frame_navigation_completed;
  EventList<ICoreWebView2WebMessageReceivedEventHandler> web_message;
  EventList<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  EventList<ICoreWebView2FrameCreatedEventHandler> frame_created;
  EventList<ICoreWebView2DocumentTitleChangedEventHandler> title_changed;
  EventList<ICoreWebView2WindowCloseRequestedEventHandler> close_requested;
  EventList<ICoreWebView2SourceChangedEventHandler> source_changed;
  EventList<ICoreWebView2ContentLoadingEventHandler> content_loading;
  EventList<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded;
  EventList<ICoreWebView2ProcessFailedEventHandler> process_failed;
  EventList<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
  EventList<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen;
  EventList<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog;
  EventList<ICoreWebView2HistoryChangedEventHandler> history_changed;
  EventList<ICoreWebView2DownloadStartingEventHandler> download_starting;
};

// Commands reach a web view through its controller: view_of picks an entry of State::controllers
// and the command goes on to view. The constructor leaves the view's back pointer to its caller.
struct Controller : ComObject<Controller, ICoreWebView2Controller2Vtbl> {
  static constexpr const char* kName = "ICoreWebView2Controller";
  static bool answers(REFIID iid);
  static void fill(ICoreWebView2Controller2Vtbl& v);
  Controller(HWND parent_, Ref<WebView> v) : parent(parent_), view(std::move(v)) {}
  HWND parent;
  Ref<WebView> view;
  RECT bounds{};
  BOOL visible = TRUE;
  double zoom = 1.0;
  bool closed = false;
  // The fields run A, R, G, B, so the first 255 is the opacity and this is opaque white.
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  EventList<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key;
  EventList<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed;
  EventList<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested;
  EventList<ICoreWebView2FocusChangedEventHandler> got_focus;
  EventList<ICoreWebView2FocusChangedEventHandler> lost_focus;
};

// State does not list environments: one lives as long as a view made from it, a pending completion
// or the backend holds it.
struct Environment : ComObject<Environment, ICoreWebView2EnvironmentVtbl> {
  static constexpr const char* kName = "ICoreWebView2Environment";
  static bool answers(REFIID iid);
  static void fill(ICoreWebView2EnvironmentVtbl& v);
  explicit Environment(std::wstring folder) : user_data_folder(std::move(folder)) {}
  std::wstring user_data_folder;
  // Set once by the entry point, so it applies to each controller asked of this environment, while
  // the environment itself is still delivered.
  HRESULT controller_failure = S_OK;  // DOVRA_WV2_STANDIN_FAIL=controller:...
  EventList<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version;
};

// What the tests drive: the controllers made so far, in order, and the frames by number.
struct State {
  // A view's number is its position plus one: controllers[0] is view 1, and a command without
  // "view" goes to the last one made. Taking an entry out would renumber those after it.
  std::vector<Ref<Controller>> controllers;
  std::map<int, Ref<Frame>> frames;
  int next_frame = 1;
  // Starts at 1, so that 0, the id loading_args falls back to, names no navigation counted from
  // here.
  UINT64 next_navigation = 1;
};
State& state();

// ---- event arguments (event_args.cpp) -----------------------------------------------------------
struct Deferral : ComObject<Deferral, ICoreWebView2DeferralVtbl> {
  static constexpr const char* kName = "ICoreWebView2Deferral";
  static bool answers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2Deferral); }
  static void fill(ICoreWebView2DeferralVtbl& v);
  explicit Deferral(std::function<void()> done) : on_complete(std::move(done)) {}
  std::function<void()> on_complete;
  bool completed = false;
};

struct WebMessageArgs : ComObject<WebMessageArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2WebMessageReceivedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2WebMessageReceivedEventArgs);
  }
  static void fill(ICoreWebView2WebMessageReceivedEventArgsVtbl& v);
  std::wstring source, json;
  std::optional<std::wstring> text;  // none when the page posted something else than a string
};

struct FrameCreatedArgs : ComObject<FrameCreatedArgs, ICoreWebView2FrameCreatedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2FrameCreatedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2FrameCreatedEventArgs);
  }
  static void fill(ICoreWebView2FrameCreatedEventArgsVtbl& v);
  Ref<Frame> frame;
};

struct NavigationStartingArgs
    : ComObject<NavigationStartingArgs, ICoreWebView2NavigationStartingEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2NavigationStartingEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2NavigationStartingEventArgs);
  }
  static void fill(ICoreWebView2NavigationStartingEventArgsVtbl& v);
  std::wstring uri;
  BOOL user_initiated = FALSE, redirected = FALSE, cancel = FALSE;
  UINT64 id = 0;
};

// The defaults describe a success, where status has no error to name. For a failed navigation both
// success and status have to be set.
struct NavigationCompletedArgs
    : ComObject<NavigationCompletedArgs, ICoreWebView2NavigationCompletedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2NavigationCompletedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2NavigationCompletedEventArgs);
  }
  static void fill(ICoreWebView2NavigationCompletedEventArgsVtbl& v);
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
};

// Serves the view's event and the frame's alike. For a view, content_loading looks up id in
// in_flight and uncommitted before it fires, so handlers already see the new source.
struct ContentLoadingArgs
    : ComObject<ContentLoadingArgs, ICoreWebView2ContentLoadingEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2ContentLoadingEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2ContentLoadingEventArgs);
  }
  static void fill(ICoreWebView2ContentLoadingEventArgsVtbl& v);
  BOOL error_page = FALSE;
  UINT64 id = 0;
};

// user_initiated starts as TRUE here but as FALSE in NavigationStartingArgs, so a new window
// counts as the user's own unless told otherwise.
struct NewWindowArgs : ComObject<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2NewWindowRequestedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2NewWindowRequestedEventArgs);
  }
  static void fill(ICoreWebView2NewWindowRequestedEventArgsVtbl& v);
  std::wstring uri;
  BOOL user_initiated = TRUE, handled = FALSE;
  Ref<ICoreWebView2> new_window;
  Ref<Deferral> deferral;
  std::function<void()> on_deferral_complete;
};

struct AcceleratorKeyArgs
    : ComObject<AcceleratorKeyArgs, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2AcceleratorKeyPressedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2AcceleratorKeyPressedEventArgs);
  }
  static void fill(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl& v);
  COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
  UINT key = 0;
  INT lparam = 0;
  COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
  BOOL handled = FALSE;
};

// download_starting reads cancel back once fire has returned, and replies false if no handler
// touched it.
struct DownloadStartingArgs
    : ComObject<DownloadStartingArgs, ICoreWebView2DownloadStartingEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2DownloadStartingEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2DownloadStartingEventArgs);
  }
  static void fill(ICoreWebView2DownloadStartingEventArgsVtbl& v);
  BOOL cancel = FALSE, handled = FALSE;
  std::wstring result_file_path;
  Ref<Deferral> deferral;
};

struct ProcessFailedArgs : ComObject<ProcessFailedArgs, ICoreWebView2ProcessFailedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2ProcessFailedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2ProcessFailedEventArgs);
  }
  static void fill(ICoreWebView2ProcessFailedEventArgsVtbl& v);
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
};

// response is empty until a handler supplies one, which is how an unanswered request shows.
struct ResourceRequestedArgs
    : ComObject<ResourceRequestedArgs, ICoreWebView2WebResourceRequestedEventArgsVtbl> {
  static constexpr const char* kName = "ICoreWebView2WebResourceRequestedEventArgs";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2WebResourceRequestedEventArgs);
  }
  static void fill(ICoreWebView2WebResourceRequestedEventArgsVtbl& v);
  Ref<ICoreWebView2WebResourceRequest> request;
  Ref<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  Ref<Deferral> deferral;
  std::function<void()> on_deferral_complete;
};

}  // namespace dovra::standin
