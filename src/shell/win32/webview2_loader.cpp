#include "shell/win32/webview2_loader.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

using win32::narrow;
using win32::widen;

// EdgeUpdate's product code of the WebView2 runtime (its stable channel).
constexpr wchar_t kRuntimeProduct[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientLibrary[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr char kCreateExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

std::optional<std::wstring> registry_string(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::wstring text(512, L'\0');
  DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (status == ERROR_MORE_DATA) {
    text.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  }
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec);
}

std::filesystem::path launcher_folder() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n == 0) return {};
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    module.resize(module.size() * 2);
  }
  return std::filesystem::path(module).parent_path();
}

// One place the Evergreen runtime is registered: the machine's install (32-bit registry view, where
// EdgeUpdate writes) or the player's own.
struct Install {
  HKEY root;
  REGSAM view;
  std::wstring program_folder;  // where EdgeUpdate puts that install when the registry names no folder
};

std::optional<WebView2Runtime> registered_runtime(const Install& install, const Environment& env) {
  // "pv" is the documented sign of an installed runtime; 0.0.0.0 is what an uninstall leaves.
  const auto version = registry_string(install.root, std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") +
                                                         kRuntimeProduct, L"pv", install.view);
  if (!version || *version == L"0.0.0.0") return std::nullopt;
  // EdgeUpdate records the versioned folder under ClientState; without it the runtime sits in its
  // usual place.
  std::filesystem::path folder;
  if (auto recorded = registry_string(install.root,
                                      std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeProduct,
                                      L"EBWebView", install.view)) {
    folder = *recorded;
  } else if (auto base = env.get(narrow(install.program_folder)); base && !base->empty()) {
    folder = std::filesystem::path(widen(*base)) / L"Microsoft" / L"EdgeWebView" / L"Application" / *version;
  }
  if (folder.empty() || !is_file(folder / kClientLibrary)) return std::nullopt;
  return WebView2Runtime{folder / kClientLibrary, narrow(*version), WebView2Runtime::Kind::evergreen};
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& text) {
    unsigned long long value = 0;
    const auto dot = text.find('.');
    const auto field = text.substr(0, dot);
    std::from_chars(field.data(), field.data() + field.size(), value);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const auto x = next(a);
    const auto y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::expected<WebView2Runtime, std::string> find_webview2_runtime(const Environment& env, std::string_view oldest) {
  if (auto fixed = env.get("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); fixed && !fixed->empty()) {
    std::filesystem::path folder(widen(*fixed));
    if (folder.is_relative()) folder = launcher_folder() / folder;
    if (!is_file(folder / kClientLibrary)) {
      return std::unexpected("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER holds no WebView2 runtime: " + *fixed);
    }
    // A fixed-version folder is named after its version, as Microsoft ships it; the player chose it.
    return WebView2Runtime{folder / kClientLibrary, narrow(folder.filename().wstring()), WebView2Runtime::Kind::fixed_version};
  }
  const Install installs[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"ProgramFiles(x86)"},
      {HKEY_CURRENT_USER, 0, L"LOCALAPPDATA"},
  };
  std::optional<WebView2Runtime> best;
  for (const auto& install : installs) {
    auto found = registered_runtime(install, env);
    if (found && (!best || compare_versions(found->version, best->version) > 0)) best = std::move(found);
  }
  if (!best) return std::unexpected(std::string("no WebView2 runtime is installed"));
  if (compare_versions(best->version, oldest) < 0) {
    return std::unexpected("the WebView2 runtime " + best->version + " is older than " + std::string(oldest));
  }
  return *best;
}

HRESULT create_webview2_environment(const WebView2Runtime& runtime, const std::filesystem::path& user_data,
                                    webview2::ICoreWebView2EnvironmentOptions* options,
                                    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Only the runtime's own folder is searched for what the library needs, never the current folder.
  HMODULE library = LoadLibraryExW(runtime.client_library.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  auto create =
      reinterpret_cast<webview2::CreateEnvironmentInternal>(reinterpret_cast<void*>(GetProcAddress(library, kCreateExport)));
  if (create == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  std::error_code ec;
  std::filesystem::create_directories(user_data, ec);  // the runtime makes it too; failing here is not fatal
  return create(true, static_cast<int>(runtime.kind), user_data.c_str(), options, handler);
}

}  // namespace morvik
