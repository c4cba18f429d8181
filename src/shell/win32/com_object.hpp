#pragma once

// The little COM the window needs: an owning pointer, objects of our own that the runtime holds
// (options, callbacks), and the runtime's strings, which the receiver frees with CoTaskMemFree.

#include <objbase.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/win32_text.hpp"

namespace morvik::win32 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes over a reference the caller already owns.
  static ComPtr adopt(T* raw) {
    ComPtr p;
    p.m_raw = raw;
    return p;
  }
  // Adds a reference of its own.
  static ComPtr share(T* raw) {
    if (raw != nullptr) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : m_raw(other.m_raw) {
    if (m_raw != nullptr) m_raw->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : m_raw(std::exchange(other.m_raw, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(m_raw, other.m_raw);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (auto* raw = std::exchange(m_raw, nullptr)) raw->Release();
  }
  [[nodiscard]] T* get() const { return m_raw; }
  T* operator->() const { return m_raw; }
  explicit operator bool() const { return m_raw != nullptr; }
  // For an out-parameter: drops what it holds and receives a new reference.
  T** put() {
    reset();
    return &m_raw;
  }

  // Another interface of the same object, or null when it has none (an older runtime).
  template <class U>
  [[nodiscard]] ComPtr<U> query() const {
    ComPtr<U> other;
    if (m_raw != nullptr) (void)m_raw->QueryInterface(U::kIid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* m_raw = nullptr;
};

// The reference count and QueryInterface of an object that implements `Interfaces`.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      ((iid == Interfaces::kIid ? (*out = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  template <class F, class...>
  struct FirstOf {
    using type = F;
  };
  using First = typename FirstOf<Interfaces...>::type;
  std::atomic<ULONG> m_refs{1};
};

// A handler interface (one Invoke of two arguments) answered by a function.
template <class Interface, class A, class B>
class Callback final : public ComObject<Interface> {
 public:
  explicit Callback(std::function<HRESULT(A, B)> body) : m_body(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return m_body ? m_body(a, b) : S_OK; }

 private:
  std::function<HRESULT(A, B)> m_body;
};

template <class Interface, class A, class B>
[[nodiscard]] ComPtr<Interface> make_callback(std::function<HRESULT(A, B)> body) {
  return ComPtr<Interface>::adopt(new Callback<Interface, A, B>(std::move(body)));
}

// A string for the runtime to free.
[[nodiscard]] inline LPWSTR cotask_copy(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  return copy;
}

// A string the runtime handed over, as UTF-8; the runtime's copy is freed.
[[nodiscard]] inline std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string utf8 = narrow(text);
  CoTaskMemFree(text);
  return utf8;
}

}  // namespace morvik::win32
