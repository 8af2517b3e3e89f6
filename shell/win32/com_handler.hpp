// The callbacks the web view calls: one COM object implementing a WebView2 handler interface
// around a function. Whatever the function throws ends at this boundary: the runtime gets
// E_UNEXPECTED and a line goes to standard error; nothing thrown crosses into COM.
#pragma once

#include <objbase.h>

#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "shell/win32/com_ptr.hpp"

namespace dovra::shell::win32 {

// COM interfaces have no virtual destructor: an object is only ever deleted by its own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface, typename... Args>
class Handler final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new handler with one reference, held by the returned pointer.
  static ComPtr<Interface> make(const IID& iid, Function function) {
    return ComPtr<Interface>::adopt(new Handler(iid, std::move(function)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, iid_) || IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (const std::exception& error) {
      std::cerr << "web view callback failed: " << error.what() << '\n';
    } catch (...) {
      std::cerr << "web view callback failed\n";
    }
    return E_UNEXPECTED;
  }

 private:
  Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}
  ~Handler() = default;

  const IID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

}  // namespace dovra::shell::win32
