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
// The reference count and QueryInterface of one of our objects that implements one interface
// (and IUnknown). The object is created with one reference.
template <typename Interface, typename Derived>
class ComObject : public Interface {
 public:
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
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  ~ComObject() = default;

 private:
  const IID iid_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, typename... Args>
class Handler final : public ComObject<Interface, Handler<Interface, Args...>> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new handler with one reference, held by the returned pointer.
  static ComPtr<Interface> make(const IID& iid, Function function) {
    return ComPtr<Interface>::adopt(new Handler(iid, std::move(function)));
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
  friend class ComObject<Interface, Handler>;
  Handler(const IID& iid, Function function)
      : ComObject<Interface, Handler>(iid), function_(std::move(function)) {}
  ~Handler() = default;

  Function function_;
};
#pragma GCC diagnostic pop

}  // namespace dovra::shell::win32
