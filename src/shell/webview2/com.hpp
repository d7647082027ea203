#pragma once
// COM at the WebView2 edge without WRL (mingw-w64 has none of its class templates): an owning
// interface pointer, and event and completion handlers made from a function.
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace mirelon_dalnik::shell::webview2 {

// Owns one reference of an interface.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over a reference the caller already holds.
  static Com adopt(T* raw) {
    Com owned;
    owned.ptr_ = raw;
    return owned;
  }
  // Adds a reference of its own.
  static Com share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  Com(const Com& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  Com(Com&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (T* raw = std::exchange(ptr_, nullptr)) raw->Release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For out-parameters: drops what it held.
  T** out() {
    reset();
    return &ptr_;
  }
  // The same object as another interface, or empty.
  template <class U>
  Com<U> query(const IID& iid) const {
    Com<U> other;
    if (ptr_) ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.out()));
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

template <class Interface, class Invoke>
class Handler;

// One handler object: IUnknown, and Invoke forwarding to the function.
template <class Interface, class Owner, class... Args>
class Handler<Interface, HRESULT (Owner::*)(Args...)> final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> body) : iid_(iid), body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  ~Handler() = default;
  const IID iid_;
  std::function<HRESULT(Args...)> body_;
  std::atomic<ULONG> count_{1};
};

// A handler of the given interface (identified by `iid`) whose Invoke runs `body`.
template <class Interface, class Body>
Com<Interface> make_handler(const IID& iid, Body body) {
  using Impl = Handler<Interface, decltype(&Interface::Invoke)>;
  return Com<Interface>::adopt(new Impl(iid, std::move(body)));
}

// A text the runtime allocated, freed with CoTaskMemFree.
class CoText {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { CoTaskMemFree(text_); }
  LPWSTR* out() { return &text_; }
  const wchar_t* get() const { return text_ ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

}  // namespace mirelon_dalnik::shell::webview2
