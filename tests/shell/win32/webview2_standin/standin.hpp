// The stand-in WebView2 runtime: the private header of its parts. The objects are C-layout COM
// objects (the SDK's C interface, CINTERFACE), so that each only fills the vtable slots it
// implements; every other slot records the call and answers E_NOTIMPL.
#pragma once

#ifndef CINTERFACE
#define CINTERFACE
#endif
#include <winsock2.h>  // before windows.h

#include <windows.h>

#include <WebView2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::standin {

using Json = nlohmann::json;

// ---- text ---------------------------------------------------------------------------------------
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);
std::string utf8_or_null(LPCWSTR text);  // "" for nullptr
// A copy the caller frees with CoTaskMemFree, as COM out strings are.
HRESULT out_string(std::wstring_view text, LPWSTR* out);
// Writes a value through a getter's out pointer.
template <class T>
HRESULT put(T value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}
std::string base64(const std::string& bytes);

// ---- the control channel (channel.cpp) ----------------------------------------------------------
// Connects to DOVRA_WV2_STANDIN ("127.0.0.1:PORT") and makes the dispatcher window on the calling
// thread, which is taken as the UI thread. Idempotent.
HRESULT open_channel();
// Writes {"record": kind, ...fields} as one line. A record made off the UI thread carries
// "wrong_thread": true.
void record(std::string_view kind, Json fields = Json::object());
// Writes {"reply": id, ...fields} as one line.
void reply(const Json& id, Json fields = Json::object());
// Runs `work` on the UI thread from its message loop.
void post_to_ui(std::function<void()> work);
bool on_ui_thread();
// Executes one command line (commands.cpp), on the UI thread.
void run_command(const std::string& line);
// The engine's commands (engine_commands.cpp); false when `command` is none of them.
bool run_engine_command(const Json& id, const Json& command);
void paint(const Json& id, const Json& command);  // picture.cpp

// ---- COM plumbing -------------------------------------------------------------------------------
template <class T>
ULONG add_ref(T* p) {
  return reinterpret_cast<IUnknown*>(p)->lpVtbl->AddRef(reinterpret_cast<IUnknown*>(p));
}
template <class T>
ULONG release(T* p) {
  return reinterpret_cast<IUnknown*>(p)->lpVtbl->Release(reinterpret_cast<IUnknown*>(p));
}

// An owning reference to a C-layout COM object.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes a reference the caller already owns.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(T* p) {
    if (p != nullptr) add_ref(p);
    return adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) add_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) release(p_);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A new reference for an out parameter.
  template <class U>
  HRESULT copy_to(U** out) const {
    if (out == nullptr) return E_POINTER;
    if (p_ != nullptr) add_ref(p_);
    *out = reinterpret_cast<U*>(p_);
    return S_OK;
  }

 private:
  T* p_ = nullptr;
};

void record_not_implemented(const char* interface_name, std::size_t slot);

template <class Self, std::size_t I>
HRESULT STDMETHODCALLTYPE not_implemented() {
  record_not_implemented(Self::kName, I);
  return E_NOTIMPL;
}

// Base of every object: the vtable pointer first, as the C interface lays it out. `Self` names the
// interfaces it answers (`Self::answers`), its name for the records (`Self::kName`) and fills the
// slots it implements (`Self::fill`).
template <class Self, class Vtbl>
struct ComObject {
  const Vtbl* lpVtbl = table();
  std::atomic<ULONG> refs{1};

  template <class I>
  static Self* self(I* p) {
    return static_cast<Self*>(reinterpret_cast<ComObject*>(p));
  }
  template <class I>
  I* as() {
    return reinterpret_cast<I*>(this);
  }
  // A new object with one reference, owned by the result.
  template <class... A>
  static Ref<Self> make(A&&... args) {
    return Ref<Self>::adopt(new Self(std::forward<A>(args)...));
  }

 private:
  static HRESULT STDMETHODCALLTYPE query_interface(void* p, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || Self::answers(iid)) {
      static_cast<ComObject*>(p)->refs.fetch_add(1);
      *out = p;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref_slot(void* p) {
    return static_cast<ComObject*>(p)->refs.fetch_add(1) + 1;
  }
  static ULONG STDMETHODCALLTYPE release_slot(void* p) {
    const ULONG left = static_cast<ComObject*>(p)->refs.fetch_sub(1) - 1;
    if (left == 0) delete static_cast<Self*>(static_cast<ComObject*>(p));
    return left;
  }
  template <std::size_t... I>
  static void fill_stubs(void** slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<void*>(&not_implemented<Self, I>)), ...);
  }
  static const Vtbl* table() {
    static const Vtbl vtbl = [] {
      Vtbl v;
      void** slots = reinterpret_cast<void**>(&v);
      fill_stubs(slots, std::make_index_sequence<sizeof(Vtbl) / sizeof(void*)>());
      slots[0] = reinterpret_cast<void*>(&query_interface);
      slots[1] = reinterpret_cast<void*>(&add_ref_slot);
      slots[2] = reinterpret_cast<void*>(&release_slot);
      Self::fill(v);
      return v;
    }();
    return &vtbl;
  }
};

// The handlers of one event, in the order they were added.
template <class Handler>
class EventList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    static std::atomic<INT64> next{1};
    token->value = next.fetch_add(1);
    entries_.emplace_back(token->value, Ref<Handler>::share(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(entries_, [&](const auto& e) { return e.first == token.value; });
    return S_OK;
  }
  // Calls each handler; gives how many there were.
  template <class... A>
  std::size_t fire(A... args) {
    const auto copy = entries_;
    for (const auto& [token, handler] : copy) handler->lpVtbl->Invoke(handler.get(), args...);
    return copy.size();
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<INT64, Ref<Handler>>> entries_;
};

// ---- web resources (web_resource.cpp) ----------------------------------------------------------
// A header list as the runtime keeps it: in the order given, names compared without case.
using Headers = std::vector<std::pair<std::wstring, std::wstring>>;
Json headers_json(const Headers& headers);
Ref<ICoreWebView2WebResourceRequest> make_request(std::wstring uri, std::wstring method,
                                                  Headers headers);
// ICoreWebView2Environment::CreateWebResourceResponse: `headers` is "Name: value" lines.
HRESULT make_response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                      ICoreWebView2WebResourceResponse** out);
// What the page would receive: {"status", "reason", "headers": [[name, value]...], "body"
// (Base64 of the content stream read from its position to its end)}.
Json describe_response(ICoreWebView2WebResourceResponse* response);

}  // namespace dovra::standin
