// Owning handles of COM values: ComPtr<T> releases its reference when it goes, and
// CoTaskString frees a string the callee allocated with CoTaskMemAlloc. mingw-w64 has no WRL.
#pragma once

#include <objbase.h>

#include <utility>

namespace dovra::shell::win32 {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller owns.
  static ComPtr adopt(T* raw) {
    ComPtr p;
    p.ptr_ = raw;
    return p;
  }
  // Adds a reference of its own.
  static ComPtr share(T* raw) {
    if (raw != nullptr) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset() {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
  }
  // For an out parameter: drops what is held and lends the slot.
  T** put() {
    reset();
    return &ptr_;
  }
  // The same value through another of its interfaces; empty when it has not that one.
  template <typename U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> other;
    if (ptr_ != nullptr) ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

// A wide string the callee allocated; freed with CoTaskMemFree.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(text_); }
  wchar_t** put() {
    CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  wchar_t* text_ = nullptr;
};

}  // namespace dovra::shell::win32
