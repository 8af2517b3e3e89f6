// The runtime's entry point, the environment, the controller, the web view, its settings and its
// frames. Each call the backend makes is recorded; the events are raised by the test's commands.
#include "objects.hpp"

namespace dovra::standin {
namespace {

Json rect_json(const RECT& r) {
  return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

// DOVRA_WV2_STANDIN_FAIL = "<step>:<HRESULT>", <step> one of export, environment, controller:
// the entry point returns the failure, or the environment's or the controller's completed handler
// receives it.
HRESULT injected_failure(std::wstring_view step) {
  wchar_t text[128];
  const DWORD n = GetEnvironmentVariableW(L"DOVRA_WV2_STANDIN_FAIL", text, 128);
  // GetEnvironmentVariableW returns the length without the terminator when the text fits, but the
  // size needed with it when it does not. So 0 is unset or empty, 128 or more means the buffer
  // holds nothing usable, and neither injects a failure.
  if (n == 0 || n >= 128) return S_OK;
  const std::wstring_view value(text, n);
  const auto colon = value.find(L':');
  // The variable holds one pair, so a run fails at one step at most. "controller:0x80004005" has
  // its colon at 10: the text before it equals "controller" and passes, while the calls for
  // "export" and "environment" return S_OK.
  if (colon == std::wstring_view::npos || value.substr(0, colon) != step) return S_OK;
  // wcstoul reads up to a terminator, which a view does not promise, hence the copy. Base 0
  // accepts the 0x prefix: "0x80004005" gives 2147500037, which the cast turns into the negative
  // E_FAIL. Text that is no number gives 0, which is S_OK.
  return static_cast<HRESULT>(
      std::wcstoul(std::wstring(value.substr(colon + 1)).c_str(), nullptr, 0));
}

// get is a slot of the options' own vtable, so one function reads the three text options the entry
// point records. A failed call and a null value both come out as empty text.
std::string option_text(ICoreWebView2EnvironmentOptions* options,
                        HRESULT (*get)(ICoreWebView2EnvironmentOptions*, LPWSTR*)) {
  LPWSTR value = nullptr;
  if (FAILED(get(options, &value)) || value == nullptr) return {};
  std::string text = utf8(value);
  // The getter's string belongs to its caller and comes from the COM task allocator; text is
  // already a copy by now.
  CoTaskMemFree(value);
  return text;
}

// Unset, empty and too long for the buffer all give an empty string, so a caller can simply
// compare with the value it wants.
std::string variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD n = GetEnvironmentVariableW(name, value, 4096);
  return n == 0 || n >= 4096 ? std::string() : utf8(std::wstring_view(value, n));
}

// Posts a string or a JSON text to the top document or a frame: what the page would receive.
void record_post(const Json& target, const char* kind, LPCWSTR text) {
  // target is Json because it is the text "top" for the top document and a number for a frame.
  record("post", {{"target", target}, {"kind", kind}, {"text", utf8_or_null(text)}});
}

}  // namespace

State& state() {
  // Made on the first call and never deleted, so no destructor at process exit releases the
  // controllers and frames, whose handlers belong to a backend that may already be torn down.
  static State* s = new State;
  return *s;
}

// ---- environment --------------------------------------------------------------------------------
bool Environment::answers(REFIID iid) {
  return IsEqualIID(iid, IID_ICoreWebView2Environment);
}

void Environment::fill(ICoreWebView2EnvironmentVtbl& v) {
  v.CreateCoreWebView2Controller = [](auto* This, HWND parent, auto* handler) -> HRESULT {
    if (handler == nullptr) return E_POINTER;
    Environment* environment = self(This);
    record("controller_requested", {{"parent", reinterpret_cast<std::uintptr_t>(parent)},
                                    {"is_window", !!IsWindow(parent)}});
    // DOVRA_WV2_STANDIN_USER_CLOSE=controller: the user closes the window while the runtime is
    // still making its controller, whose completed handler then never runs.
    if (variable(L"DOVRA_WV2_STANDIN_USER_CLOSE") == "controller") {
      record("controller_held", {{"parent", reinterpret_cast<std::uintptr_t>(parent)}});
      // PostMessageW only queues WM_CLOSE, so the backend meets it after this call has returned
      // S_OK, while it still waits for its controller. Nothing is added to state().
      PostMessageW(parent, WM_CLOSE, 0, 0);
      return S_OK;
    }
    auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    const HRESULT failure = environment->controller_failure;
    Ref<Controller> controller;
    // With an injected failure no controller is made and no view number is used up; the handler
    // gets the HRESULT and a null pointer.
    if (SUCCEEDED(failure)) {
      auto& s = state();
      // The number is taken before push_back: with two controllers made, size() is 2, the new view
      // is number 3 and its controller lands at controllers[2], where view_of looks for 3.
      controller =
          Controller::make(parent, WebView::make(static_cast<int>(s.controllers.size()) + 1,
                                                 environment->as<ICoreWebView2Environment>()));
      controller->view->controller = controller.get();
      s.controllers.push_back(controller);
    }
    // As the runtime does, the handler runs later, from the thread's message loop.
    post_to_ui([done, controller, failure] {
      // Recorded ahead of Invoke, so this entry comes before those of the calls the handler makes.
      // The unsigned cast writes E_FAIL as 2147500037, not as a negative number. The captured Refs
      // hold handler and controller until then.
      record("controller_created", {{"result", static_cast<std::uint32_t>(failure)}});
      done->lpVtbl->Invoke(done.get(), failure,
                           controller ? controller->as<ICoreWebView2Controller>() : nullptr);
    });
    return S_OK;
  };
  v.CreateWebResourceResponse = [](auto*, IStream* content, int status, LPCWSTR reason,
                                   LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    return make_response(content, status, reason, headers, out);
  };
  v.get_BrowserVersionString = [](auto*, LPWSTR* out) -> HRESULT {
    return out_string(L"108.0.1462.37", out);
  };
  v.add_NewBrowserVersionAvailable = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->new_version.add(handler, token);
  };
  v.remove_NewBrowserVersionAvailable = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->new_version.remove(token);
  };
}

// ---- controller ---------------------------------------------------------------------------------
bool Controller::answers(REFIID iid) {
  return IsEqualIID(iid, IID_ICoreWebView2Controller) ||
         IsEqualIID(iid, IID_ICoreWebView2Controller2);
}

// The setters share one pattern: store the value for the getter, then record it. None of them
// raises an event: put_ZoomFactor, for one, does not fire zoom_changed.
void Controller::fill(ICoreWebView2Controller2Vtbl& v) {
  v.get_IsVisible = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->visible, out); };
  v.put_IsVisible = [](auto* This, BOOL visible) -> HRESULT {
    self(This)->visible = visible;
    record("visible", {{"visible", !!visible}});
    return S_OK;
  };
  v.get_Bounds = [](auto* This, RECT* out) -> HRESULT { return put(self(This)->bounds, out); };
  v.put_Bounds = [](auto* This, RECT bounds) -> HRESULT {
    self(This)->bounds = bounds;
    record("bounds", rect_json(bounds));
    return S_OK;
  };
  v.get_ZoomFactor = [](auto* This, double* out) -> HRESULT { return put(self(This)->zoom, out); };
  v.put_ZoomFactor = [](auto* This, double zoom) -> HRESULT {
    self(This)->zoom = zoom;
    record("zoom", {{"factor", zoom}});
    return S_OK;
  };
  v.SetBoundsAndZoomFactor = [](auto* This, RECT bounds, double zoom) -> HRESULT {
    self(This)->bounds = bounds;
    self(This)->zoom = zoom;
    // One call makes one record: the "bounds" entry gains a "zoom" field and no "zoom" entry is
    // written. Bounds 0, 0, 800, 600 at 1.5 give left 0, top 0, right 800, bottom 600, zoom 1.5. A
    // test that follows the zoom has to look at both kinds.
    Json fields = rect_json(bounds);
    fields["zoom"] = zoom;
    record("bounds", fields);
    return S_OK;
  };
  v.MoveFocus = [](auto*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
    record("move_focus", {{"reason", static_cast<int>(reason)}});
    return S_OK;
  };
  v.add_ZoomFactorChanged = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->zoom_changed.add(handler, token);
  };
  v.remove_ZoomFactorChanged = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->zoom_changed.remove(token);
  };
  v.add_MoveFocusRequested = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->move_focus_requested.add(handler, token);
  };
  v.remove_MoveFocusRequested = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->move_focus_requested.remove(token);
  };
  v.add_GotFocus = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->got_focus.add(handler, token);
  };
  v.remove_GotFocus = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->got_focus.remove(token);
  };
  v.add_LostFocus = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->lost_focus.add(handler, token);
  };
  v.remove_LostFocus = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->lost_focus.remove(token);
  };
  v.add_AcceleratorKeyPressed = [](auto* This, auto* handler, auto* token) -> HRESULT {
    return self(This)->accelerator_key.add(handler, token);
  };
  v.remove_AcceleratorKeyPressed = [](auto* This, EventRegistrationToken token) -> HRESULT {
    return self(This)->accelerator_key.remove(token);
  };
  v.get_ParentWindow = [](auto* This, HWND* out) -> HRESULT {
    return put(self(This)->parent, out);
  };
  v.put_ParentWindow = [](auto* This, HWND parent) -> HRESULT {
    self(This)->parent = parent;
    record("parent_window", {{"parent", reinterpret_cast<std::uintptr_t>(parent)}});
    return S_OK;
  };
  v.NotifyParentWindowPositionChanged = [](auto*) -> HRESULT {
    record("parent_window_moved");
    return S_OK;
  };
  v.Close = [](auto* This) -> HRESULT {
    // Closing is a mark and a record. The controller stays in state().controllers, so the numbers
    // of the other views do not shift.
    self(This)->closed = true;
    record("controller_closed");
    return S_OK;
  };
  v.get_CoreWebView2 = [](auto* This, ICoreWebView2** out) -> HRESULT {
    return self(This)->view.copy_to(out);
  };
  v.get_DefaultBackgroundColor = [](auto* This, COREWEBVIEW2_COLOR* out) -> HRESULT {
    return put(self(This)->background, out);
  };
  v.put_DefaultBackgroundColor = [](auto* This, COREWEBVIEW2_COLOR colour) -> HRESULT {
    self(This)->background = colour;
    record("background", {{"r", colour.R}, {"g", colour.G}, {"b", colour.B}, {"a", colour.A}});
    return S_OK;
  };
}

// ---- web view -----------------------------------------------------------------------------------
bool WebView::answers(REFIID iid) {
  // Each of these interfaces begins with the slots of the one before it, so a single
  // ICoreWebView2_4 table serves a query for any of the four. Offering a later version means
  // changing the table type, this list and fill together.
  return IsEqualIID(iid, IID_ICoreWebView2) || IsEqualIID(iid, IID_ICoreWebView2_2) ||
         IsEqualIID(iid, IID_ICoreWebView2_3) || IsEqualIID(iid, IID_ICoreWebView2_4);
}

// Fills the two slots of one event: (NewWindowRequested, new_window) assigns
// v.add_NewWindowRequested and v.remove_NewWindowRequested, both working on the new_window list.
// The auto parameters take their types from the slot assigned to, so one text serves events with
// different handlers, in Frame::fill too. It needs a table named v in scope, and the closing
// semicolon is left to the place of use.
#define DOVRA_STANDIN_EVENT(Name, member)                                     \
  v.add_##Name = [](auto* This, auto* handler, auto* token) -> HRESULT {      \
    return self(This)->member.add(handler, token);                            \
  };                                                                          \
  v.remove_##Name = [](auto* This, EventRegistrationToken token) -> HRESULT { \
    return self(This)->member.remove(token);                                  \
  }

void WebView::fill(ICoreWebView2_4Vtbl& v) {
  v.get_Settings = [](auto* This, ICoreWebView2Settings** out) -> HRESULT {
    return self(This)->settings.copy_to(out);
  };
  v.get_Source = [](auto* This, LPWSTR* out) -> HRESULT {
    return out_string(self(This)->source, out);
  };
  v.Navigate = [](auto* This, LPCWSTR uri) -> HRESULT {
    if (uri == nullptr) return E_INVALIDARG;
    // Nothing is loaded here: source, in_flight and uncommitted stay as they were, and S_OK says
    // only that the call was taken. The navigation itself is played by commands. A null address is
    // refused before it reaches the record.
    record("navigate", {{"view", self(This)->number}, {"uri", utf8(uri)}});
    return S_OK;
  };
  v.NavigateToString = [](auto* This, LPCWSTR html) -> HRESULT {
    if (html == nullptr) return E_INVALIDARG;
    record("navigate_to_string", {{"view", self(This)->number}, {"html", utf8(html)}});
    return S_OK;
  };
  DOVRA_STANDIN_EVENT(NavigationStarting, navigation_starting);
  DOVRA_STANDIN_EVENT(ContentLoading, content_loading);
  DOVRA_STANDIN_EVENT(SourceChanged, source_changed);
  DOVRA_STANDIN_EVENT(HistoryChanged, history_changed);
  DOVRA_STANDIN_EVENT(NavigationCompleted, navigation_completed);
  DOVRA_STANDIN_EVENT(FrameNavigationStarting, frame_navigation_starting);
  DOVRA_STANDIN_EVENT(FrameNavigationCompleted, frame_navigation_completed);
  DOVRA_STANDIN_EVENT(ScriptDialogOpening, script_dialog);
  DOVRA_STANDIN_EVENT(PermissionRequested, permission_requested);
  DOVRA_STANDIN_EVENT(ProcessFailed, process_failed);
  DOVRA_STANDIN_EVENT(WebMessageReceived, web_message);
  DOVRA_STANDIN_EVENT(NewWindowRequested, new_window);
  DOVRA_STANDIN_EVENT(DocumentTitleChanged, title_changed);
  DOVRA_STANDIN_EVENT(ContainsFullScreenElementChanged, full_screen);
  DOVRA_STANDIN_EVENT(WebResourceRequested, resource_requested);
  DOVRA_STANDIN_EVENT(WindowCloseRequested, close_requested);
  DOVRA_STANDIN_EVENT(DOMContentLoaded, dom_content_loaded);
  DOVRA_STANDIN_EVENT(FrameCreated, frame_created);
  DOVRA_STANDIN_EVENT(DownloadStarting, download_starting);
  v.AddScriptToExecuteOnDocumentCreated = [](auto* This, LPCWSTR script, auto* handler) -> HRESULT {
    if (script == nullptr) return E_INVALIDARG;
    // The ids are "1", "2", "3" and so on within this view. The script is recorded, but neither
    // kept nor run.
    const std::wstring id = std::to_wstring(self(This)->next_script++);
    record("script_added",
           {{"view", self(This)->number}, {"id", utf8(id)}, {"script", utf8(script)}});
    if (handler != nullptr) {
      // handler is declared auto*, so its interface type has to be recovered with decltype for
      // Ref. A null handler is allowed; its caller just does not learn the id.
      auto done = Ref<std::remove_pointer_t<decltype(handler)>>::share(handler);
      // id is captured by copy because Invoke reads its text after this call has returned.
      post_to_ui([done, id] { done->lpVtbl->Invoke(done.get(), S_OK, id.c_str()); });
    }
    return S_OK;
  };
  v.RemoveScriptToExecuteOnDocumentCreated = [](auto*, LPCWSTR id) -> HRESULT {
    record("script_removed", {{"id", utf8_or_null(id)}});
    return S_OK;
  };
  v.ExecuteScript = [](auto* This, LPCWSTR script, auto* handler) -> HRESULT {
    if (script == nullptr) return E_INVALIDARG;
    record("script_executed", {{"view", self(This)->number}, {"script", utf8(script)}});
    if (handler != nullptr) {
      auto done = Ref<std::remove_pointer_t<decltype(handler)>>::share(handler);
      // A script's result is delivered as JSON text, and "null" is the result of one that yields
      // no value. The script does not run, so the answer is the same for each one.
      post_to_ui([done] { done->lpVtbl->Invoke(done.get(), S_OK, L"null"); });
    }
    return S_OK;
  };
  v.Reload = [](auto*) -> HRESULT {
    record("reload");
    return S_OK;
  };
  v.Stop = [](auto*) -> HRESULT {
    record("stop");
    return S_OK;
  };
  v.PostWebMessageAsJson = [](auto*, LPCWSTR json) -> HRESULT {
    record_post("top", "json", json);
    return S_OK;
  };
  v.PostWebMessageAsString = [](auto*, LPCWSTR text) -> HRESULT {
    record_post("top", "string", text);
    return S_OK;
  };
  v.get_BrowserProcessId = [](auto*, UINT32* out) -> HRESULT {
    return put(static_cast<UINT32>(GetCurrentProcessId()), out);
  };
  v.get_CanGoBack = [](auto*, BOOL* out) -> HRESULT { return put(BOOL{FALSE}, out); };
  v.get_CanGoForward = [](auto*, BOOL* out) -> HRESULT { return put(BOOL{FALSE}, out); };
  v.get_DocumentTitle = [](auto* This, LPWSTR* out) -> HRESULT {
    // document_title stores the new title before it fires the event, so a handler that reads it
    // here gets the new one.
    return out_string(self(This)->title, out);
  };
  v.get_ContainsFullScreenElement = [](auto*, BOOL* out) -> HRESULT {
    return put(BOOL{FALSE}, out);
  };
  v.OpenDevToolsWindow = [](auto*) -> HRESULT {
    record("devtools_opened");
    return S_OK;
  };
  // The protocol's answer is "{}", as for Input.dispatchKeyEvent, later from the message loop.
  v.CallDevToolsProtocolMethod = [](auto* This, LPCWSTR method, LPCWSTR parameters,
                                    auto* handler) -> HRESULT {
    // A method without parameters still needs "{}": null is refused and leaves no record.
    if (method == nullptr || parameters == nullptr) return E_INVALIDARG;
    record(
        "devtools_method",
        {{"view", self(This)->number}, {"method", utf8(method)}, {"parameters", utf8(parameters)}});
    if (handler != nullptr) {
      auto done = Ref<std::remove_pointer_t<decltype(handler)>>::share(handler);
      post_to_ui([done] { done->lpVtbl->Invoke(done.get(), S_OK, L"{}"); });
    }
    return S_OK;
  };
  v.AddWebResourceRequestedFilter = [](auto* This, LPCWSTR uri,
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
    if (uri == nullptr) return E_INVALIDARG;
    self(This)->filters.emplace_back(uri, context);
    record("filter_added", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  };
  v.RemoveWebResourceRequestedFilter = [](auto* This, LPCWSTR uri,
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
    if (uri == nullptr) return E_INVALIDARG;
    auto& filters = self(This)->filters;
    // The address is compared as plain text, not as a pattern, and the context has to be equal
    // too. Filters are kept with their duplicates: after "*" was added twice for one context, two
    // removals succeed and a third returns the error without a record.
    const auto found =
        std::find(filters.begin(), filters.end(), std::pair{std::wstring(uri), context});
    if (found == filters.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    filters.erase(found);
    record("filter_removed", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  };
  v.get_Environment = [](auto* This, ICoreWebView2Environment** out) -> HRESULT {
    return self(This)->environment.copy_to(out);
  };
}

// ---- settings -----------------------------------------------------------------------------------
bool Settings::answers(REFIID iid) {
  for (const IID* known :
       {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
        &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6}) {
    if (IsEqualIID(iid, *known)) return true;
  }
  return false;
}

// Makes the getter and setter of one BOOL setting, with #Name as the key in values and the name in
// the record. Before any put, IsScriptEnabled reads as its fallback TRUE and nothing is stored.
// After put_IsScriptEnabled(FALSE), values holds 0 under "IsScriptEnabled", the record says false
// and the getter answers FALSE. Putting the default is stored and recorded as well.
#define DOVRA_STANDIN_SETTING(Name, fallback)                                \
  v.get_##Name = [](auto* This, BOOL* out) -> HRESULT {                      \
    const auto& values = self(This)->values;                                 \
    const auto found = values.find(#Name);                                   \
    return put(found == values.end() ? BOOL{fallback} : found->second, out); \
  };                                                                         \
  v.put_##Name = [](auto* This, BOOL value) -> HRESULT {                     \
    self(This)->values[#Name] = value;                                       \
    record("setting", {{"name", #Name}, {"value", !!value}});                \
    return S_OK;                                                             \
  }

void Settings::fill(ICoreWebView2Settings6Vtbl& v) {
  // The runtime's defaults, as its documentation gives them.
  DOVRA_STANDIN_SETTING(IsScriptEnabled, TRUE);
  DOVRA_STANDIN_SETTING(IsWebMessageEnabled, TRUE);
  DOVRA_STANDIN_SETTING(AreDefaultScriptDialogsEnabled, TRUE);
  DOVRA_STANDIN_SETTING(IsStatusBarEnabled, TRUE);
  DOVRA_STANDIN_SETTING(AreDevToolsEnabled, TRUE);
  DOVRA_STANDIN_SETTING(AreDefaultContextMenusEnabled, TRUE);
  DOVRA_STANDIN_SETTING(AreHostObjectsAllowed, TRUE);
  DOVRA_STANDIN_SETTING(IsZoomControlEnabled, TRUE);
  DOVRA_STANDIN_SETTING(IsBuiltInErrorPageEnabled, TRUE);
  DOVRA_STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled, TRUE);
  // The one setting of this list that is off until the backend turns it on.
  DOVRA_STANDIN_SETTING(IsPasswordAutosaveEnabled, FALSE);
  DOVRA_STANDIN_SETTING(IsGeneralAutofillEnabled, TRUE);
  DOVRA_STANDIN_SETTING(IsPinchZoomEnabled, TRUE);
  DOVRA_STANDIN_SETTING(IsSwipeNavigationEnabled, TRUE);
  v.get_UserAgent = [](auto* This, LPWSTR* out) -> HRESULT {
    return out_string(self(This)->user_agent, out);
  };
  v.put_UserAgent = [](auto* This, LPCWSTR agent) -> HRESULT {
    // Being text, this setting has its own pair instead of the macro. It is still recorded as
    // "setting", with a string where the others have true or false.
    if (agent == nullptr) return E_INVALIDARG;
    self(This)->user_agent = agent;
    record("setting", {{"name", "UserAgent"}, {"value", utf8(agent)}});
    return S_OK;
  };
}

// ---- frames -------------------------------------------------------------------------------------
bool Frame::answers(REFIID iid) {
  return IsEqualIID(iid, IID_ICoreWebView2Frame) || IsEqualIID(iid, IID_ICoreWebView2Frame2);
}

void Frame::fill(ICoreWebView2Frame2Vtbl& v) {
  v.get_Name = [](auto* This, LPWSTR* out) -> HRESULT { return out_string(self(This)->name, out); };
  v.IsDestroyed = [](auto* This, BOOL* out) -> HRESULT {
    return put(BOOL{self(This)->destroyed}, out);
  };
  DOVRA_STANDIN_EVENT(NameChanged, name_changed);
  DOVRA_STANDIN_EVENT(Destroyed, destroyed_event);
  DOVRA_STANDIN_EVENT(NavigationStarting, navigation_starting);
  DOVRA_STANDIN_EVENT(NavigationCompleted, navigation_completed);
  DOVRA_STANDIN_EVENT(ContentLoading, content_loading);
  DOVRA_STANDIN_EVENT(DOMContentLoaded, dom_content_loaded);
  DOVRA_STANDIN_EVENT(WebMessageReceived, web_message);
  v.ExecuteScript = [](auto* This, LPCWSTR script, auto* handler) -> HRESULT {
    if (script == nullptr) return E_INVALIDARG;
    // The same kind of record as the web view's, told apart by its key: "frame" here, "view"
    // there.
    record("script_executed", {{"frame", self(This)->number}, {"script", utf8(script)}});
    if (handler != nullptr) {
      auto done = Ref<std::remove_pointer_t<decltype(handler)>>::share(handler);
      post_to_ui([done] { done->lpVtbl->Invoke(done.get(), S_OK, L"null"); });
    }
    return S_OK;
  };
  v.PostWebMessageAsJson = [](auto* This, LPCWSTR json) -> HRESULT {
    // A destroyed frame takes no messages: the backend gets the error and nothing is recorded, so
    // a recorded post means that the frame was still there.
    if (self(This)->destroyed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    record_post(self(This)->number, "json", json);
    return S_OK;
  };
  v.PostWebMessageAsString = [](auto* This, LPCWSTR text) -> HRESULT {
    if (self(This)->destroyed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    record_post(self(This)->number, "string", text);
    return S_OK;
  };
}

}  // namespace dovra::standin

// ---- the entry point the loader calls -----------------------------------------------------------
using dovra::standin::Environment;
using dovra::standin::Json;
using dovra::standin::Ref;

// There are two ways to fail. A null handler, a channel that does not open and an injected
// "export" failure come back as the return value, and the handler never runs. An injected
// "environment" failure is given to the handler later, after this call has returned S_OK.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtime_type, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  namespace s = dovra::standin;
  // The loader may unload a runtime it thinks idle; the stand-in stays until the process ends.
  HMODULE self = nullptr;
  // FROM_ADDRESS makes the second argument an address inside the module, so the DLL finds itself
  // under whatever file name it has. PIN keeps it loaded despite FreeLibrary, and with it the code
  // of vtables and posted callbacks. Coming first, it holds even when the call then fails.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal),
                     &self);
  if (handler == nullptr) return E_POINTER;
  const HRESULT channel = s::open_channel();
  if (FAILED(channel)) return channel;
  // options starts as null, which tells a caller that passed none from one whose options are empty
  // texts. The environment variable is recorded beside them because browser arguments can come
  // from either.
  Json fields = {{"user_data_folder", s::utf8_or_null(user_data_folder)},
                 {"runtime_type", runtime_type},
                 {"additional_browser_arguments_variable",
                  s::variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")},
                 {"options", nullptr}};
  if (options != nullptr) {
    fields["options"] = {
        {"additional_browser_arguments",
         s::option_text(options, options->lpVtbl->get_AdditionalBrowserArguments)},
        {"language", s::option_text(options, options->lpVtbl->get_Language)},
        {"target_compatible_browser_version",
         s::option_text(options, options->lpVtbl->get_TargetCompatibleBrowserVersion)}};
  }
  const HRESULT export_failure = s::injected_failure(L"export");
  // The result is filled in before the record is written, so a request made to fail is recorded
  // together with its failure.
  fields["result"] = static_cast<std::uint32_t>(export_failure);
  s::record("environment_requested", fields);
  if (FAILED(export_failure)) return export_failure;

  const HRESULT failure = s::injected_failure(L"environment");
  // A std::wstring cannot be built from a null pointer, so a missing folder becomes an empty one.
  auto environment = Environment::make(user_data_folder == nullptr ? L"" : user_data_folder);
  environment->controller_failure = s::injected_failure(L"controller");
  auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  // The environment is made even when its failure is injected: the handler then gets null, and the
  // object goes once the posted call is done with it. On success the captured Ref holds it until
  // the handler has run; after that the backend needs a reference of its own.
  s::post_to_ui([done, environment, failure] {
    s::record("environment_created", {{"result", static_cast<std::uint32_t>(failure)}});
    done->lpVtbl->Invoke(
        done.get(), failure,
        SUCCEEDED(failure) ? environment->as<ICoreWebView2Environment>() : nullptr);
  });
  return S_OK;
}
