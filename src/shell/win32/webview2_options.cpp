#include "shell/win32/webview2_options.hpp"

#include <utility>

namespace morvik::win32 {
namespace {

using namespace webview2;

HRESULT give_string(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = cotask_copy(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT give_bool(bool value, BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = value ? TRUE : FALSE;
  return S_OK;
}

class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(OwnScheme scheme) : m_scheme(std::move(scheme)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return give_string(m_scheme.name, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return give_bool(m_secure, value); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
    m_secure = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    if (m_scheme.allowed_origins.empty()) return S_OK;
    const auto n = m_scheme.allowed_origins.size();
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(n * sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < n; ++i) list[i] = cotask_copy(m_scheme.allowed_origins[i]);
    *origins = list;
    *count = static_cast<UINT32>(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    m_scheme.allowed_origins.assign(origins, origins + (origins == nullptr ? 0 : count));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return give_bool(m_authority, value); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
    m_authority = value != FALSE;
    return S_OK;
  }

 private:
  OwnScheme m_scheme;
  bool m_secure = true;
  bool m_authority = true;
};

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(EnvironmentSettings settings) : m_settings(std::move(settings)) {
    for (auto& scheme : m_settings.schemes) {
      m_registrations.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(scheme)));
    }
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give_string(m_settings.browser_arguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    m_settings.browser_arguments = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give_string(m_language, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    m_language = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give_string(m_settings.target_version, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    m_settings.target_version = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    return give_bool(false, allow);  // the page signs in to nothing with the Windows account
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL /*allow*/) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (count == nullptr || registrations == nullptr) return E_POINTER;
    *count = 0;
    *registrations = nullptr;
    if (m_registrations.empty()) return S_OK;
    const auto n = m_registrations.size();
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(n * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < n; ++i) {
      list[i] = m_registrations[i].get();
      list[i]->AddRef();  // the caller releases each one
    }
    *registrations = list;
    *count = static_cast<UINT32>(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
      UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override {
    m_registrations.clear();
    for (UINT32 i = 0; registrations != nullptr && i < count; ++i) {
      m_registrations.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::share(registrations[i]));
    }
    return S_OK;
  }

 private:
  EnvironmentSettings m_settings;
  std::wstring m_language;  // empty: the system's
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> m_registrations;
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(EnvironmentSettings settings) {
  return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(std::move(settings)));
}

}  // namespace morvik::win32
