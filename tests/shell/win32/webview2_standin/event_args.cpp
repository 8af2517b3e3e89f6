// The event arguments the stand-in raises, and the deferral some of them hand out.
#include "objects.hpp"

namespace dovra::standin {

// Builds the vtables through which a handler reads and answers an event's arguments. The slots are
// lambdas that capture nothing, so they convert to the plain function pointers of the C interface,
// and each gets back to its object with self(This). Getters pass a stored field out; setters only
// store the handler's answer for the code that raised the event. Where an answer may come later,
// GetDeferral hands out one deferral per arguments object, and its Complete runs whatever work was
// stored, at most once.
void Deferral::fill(ICoreWebView2DeferralVtbl& v) {
  v.Complete = [](auto* This) -> HRESULT {
    auto* d = self(This);
    // A second Complete fails without running the work again. The flag is set before the callback,
    // so a Complete made from inside on_complete ends here too.
    if (d->completed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    d->completed = true;
    // Empty for a download's deferral. The callback can drop the arguments, and with them their
    // reference to this deferral, so nothing touches d afterwards.
    if (d->on_complete) d->on_complete();
    return S_OK;
  };
}

// json and text are separate fields and neither is derived from the other: whoever raises the
// event has to fill both to match.
void WebMessageArgs::fill(ICoreWebView2WebMessageReceivedEventArgsVtbl& v) {
  v.get_Source = [](auto* This, LPWSTR* out) -> HRESULT {
    return out_string(self(This)->source, out);
  };
  v.get_WebMessageAsJson = [](auto* This, LPWSTR* out) -> HRESULT {
    return out_string(self(This)->json, out);
  };
  v.TryGetWebMessageAsString = [](auto* This, LPWSTR* out) -> HRESULT {
    const auto& text = self(This)->text;
    // An empty string the page posted is a present value and goes on to out_string; only an absent
    // one fails. The out pointer is cleared first, so a caller that ignores the result does not
    // read a stale pointer.
    if (!text) {
      if (out != nullptr) *out = nullptr;
      return E_INVALIDARG;
    }
    return out_string(*text, out);
  };
}

void FrameCreatedArgs::fill(ICoreWebView2FrameCreatedEventArgsVtbl& v) {
  // The slot is typed as the base frame interface, although Frame carries the Frame2 table; a
  // handler that wants the later members has to query for them.
  v.get_Frame = [](auto* This, ICoreWebView2Frame** out) -> HRESULT {
    return self(This)->frame.copy_to(out);
  };
}

void NavigationStartingArgs::fill(ICoreWebView2NavigationStartingEventArgsVtbl& v) {
  v.get_Uri = [](auto* This, LPWSTR* out) -> HRESULT { return out_string(self(This)->uri, out); };
  v.get_IsUserInitiated = [](auto* This, BOOL* out) -> HRESULT {
    return put(self(This)->user_initiated, out);
  };
  v.get_IsRedirected = [](auto* This, BOOL* out) -> HRESULT {
    return put(self(This)->redirected, out);
  };
  v.get_Cancel = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->cancel, out); };
  // Only stores the flag: the navigation is not touched here, and a later handler of the same
  // event can set it back.
  v.put_Cancel = [](auto* This, BOOL cancel) -> HRESULT {
    self(This)->cancel = cancel;
    return S_OK;
  };
  v.get_NavigationId = [](auto* This, UINT64* out) -> HRESULT { return put(self(This)->id, out); };
}

void NavigationCompletedArgs::fill(ICoreWebView2NavigationCompletedEventArgsVtbl& v) {
  v.get_IsSuccess = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->success, out); };
  v.get_WebErrorStatus = [](auto* This, COREWEBVIEW2_WEB_ERROR_STATUS* out) -> HRESULT {
    return put(self(This)->status, out);
  };
  v.get_NavigationId = [](auto* This, UINT64* out) -> HRESULT { return put(self(This)->id, out); };
}

// The same table serves the top document and the frames. The id is whatever the command gave: 7
// for navigation_id 7, and 0 when it gave none.
void ContentLoadingArgs::fill(ICoreWebView2ContentLoadingEventArgsVtbl& v) {
  v.get_IsErrorPage = [](auto* This, BOOL* out) -> HRESULT {
    return put(self(This)->error_page, out);
  };
  v.get_NavigationId = [](auto* This, UINT64* out) -> HRESULT { return put(self(This)->id, out); };
}

void NewWindowArgs::fill(ICoreWebView2NewWindowRequestedEventArgsVtbl& v) {
  v.get_Uri = [](auto* This, LPWSTR* out) -> HRESULT { return out_string(self(This)->uri, out); };
  v.put_NewWindow = [](auto* This, ICoreWebView2* window) -> HRESULT {
    // Replaces any window an earlier handler stored. Storing one does not set handled; the two
    // answers are independent.
    self(This)->new_window = Ref<ICoreWebView2>::share(window);
    return S_OK;
  };
  v.get_NewWindow = [](auto* This, ICoreWebView2** out) -> HRESULT {
    return self(This)->new_window.copy_to(out);
  };
  v.put_Handled = [](auto* This, BOOL handled) -> HRESULT {
    self(This)->handled = handled;
    return S_OK;
  };
  v.get_Handled = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->handled, out); };
  v.get_IsUserInitiated = [](auto* This, BOOL* out) -> HRESULT {
    return put(self(This)->user_initiated, out);
  };
  v.GetDeferral = [](auto* This, ICoreWebView2Deferral** out) -> HRESULT {
    auto* args = self(This);
    // One deferral per event: a second request fails and leaves out unwritten, even when the first
    // deferral is already completed.
    if (args->deferral) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The pointer back is a plain one because the arguments own the deferral, and a counted
    // reference would keep both alive in a cycle. The arguments must therefore still exist when
    // Complete runs, which the stored work can ensure by holding a reference. The work is looked
    // up at that moment, so it may be set after the deferral was handed out.
    args->deferral = Deferral::make([args] {
      // The work may hold the last reference to the arguments: taken out before it runs.
      auto work = std::move(args->on_deferral_complete);
      if (work) work();
    });
    return args->deferral.copy_to(out);
  };
}

void AcceleratorKeyArgs::fill(ICoreWebView2AcceleratorKeyPressedEventArgsVtbl& v) {
  v.get_KeyEventKind = [](auto* This, COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
    return put(self(This)->kind, out);
  };
  v.get_VirtualKey = [](auto* This, UINT* out) -> HRESULT { return put(self(This)->key, out); };
  v.get_KeyEventLParam = [](auto* This, INT* out) -> HRESULT {
    return put(self(This)->lparam, out);
  };
  // Returned as stored: status is not computed from lparam or key, so a raiser that wants them to
  // agree sets all three.
  v.get_PhysicalKeyStatus = [](auto* This, COREWEBVIEW2_PHYSICAL_KEY_STATUS* out) -> HRESULT {
    return put(self(This)->status, out);
  };
  v.get_Handled = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->handled, out); };
  v.put_Handled = [](auto* This, BOOL handled) -> HRESULT {
    self(This)->handled = handled;
    return S_OK;
  };
}

void DownloadStartingArgs::fill(ICoreWebView2DownloadStartingEventArgsVtbl& v) {
  v.get_Cancel = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->cancel, out); };
  v.put_Cancel = [](auto* This, BOOL cancel) -> HRESULT {
    self(This)->cancel = cancel;
    return S_OK;
  };
  v.get_ResultFilePath = [](auto* This, LPWSTR* out) -> HRESULT {
    return out_string(self(This)->result_file_path, out);
  };
  v.put_ResultFilePath = [](auto* This, LPCWSTR path) -> HRESULT {
    // A null path becomes an empty string, since assigning a null pointer to a std::wstring is
    // undefined.
    self(This)->result_file_path = path == nullptr ? L"" : path;
    return S_OK;
  };
  v.get_Handled = [](auto* This, BOOL* out) -> HRESULT { return put(self(This)->handled, out); };
  v.put_Handled = [](auto* This, BOOL handled) -> HRESULT {
    self(This)->handled = handled;
    return S_OK;
  };
  v.GetDeferral = [](auto* This, ICoreWebView2Deferral** out) -> HRESULT {
    auto* args = self(This);
    if (args->deferral) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // No work is attached, so Complete does nothing but set completed, which can be read through
    // the arguments' deferral field.
    args->deferral = Deferral::make(nullptr);
    return args->deferral.copy_to(out);
  };
}

void ProcessFailedArgs::fill(ICoreWebView2ProcessFailedEventArgsVtbl& v) {
  v.get_ProcessFailedKind = [](auto* This, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
    return put(self(This)->kind, out);
  };
}

void ResourceRequestedArgs::fill(ICoreWebView2WebResourceRequestedEventArgsVtbl& v) {
  v.get_Request = [](auto* This, ICoreWebView2WebResourceRequest** out) -> HRESULT {
    return self(This)->request.copy_to(out);
  };
  v.get_Response = [](auto* This, ICoreWebView2WebResourceResponse** out) -> HRESULT {
    return self(This)->response.copy_to(out);
  };
  // The last response put wins, and it may come after the handler has returned if a deferral was
  // taken.
  v.put_Response = [](auto* This, ICoreWebView2WebResourceResponse* response) -> HRESULT {
    self(This)->response = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  };
  v.GetDeferral = [](auto* This, ICoreWebView2Deferral** out) -> HRESULT {
    auto* args = self(This);
    if (args->deferral) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // As for a new window: a plain pointer back to avoid a cycle, with the work read only when
    // Complete is called.
    args->deferral = Deferral::make([args] {
      // The work may hold the last reference to the arguments: taken out before it runs.
      auto work = std::move(args->on_deferral_complete);
      if (work) work();
    });
    return args->deferral.copy_to(out);
  };
  v.get_ResourceContext = [](auto* This, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
    return put(self(This)->context, out);
  };
}

}  // namespace dovra::standin
