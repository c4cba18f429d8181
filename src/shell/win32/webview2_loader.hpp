#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/environment.hpp"
#include "shell/win32/webview2_abi.hpp"

namespace morvik {

// An installed WebView2 runtime: the client library inside it, and what the library is told about
// how it was found.
struct WebView2Runtime {
  enum class Kind { evergreen = 0, fixed_version = 1 };  // the values the client library takes
  std::filesystem::path client_library;
  std::string version;  // "120.0.2210.91"; empty when a fixed-version folder does not say
  Kind kind = Kind::evergreen;
};

// The runtime the window should use. A fixed-version runtime named by
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER comes first (relative to the launcher's folder when
// relative); else the newest Evergreen runtime of the machine's or the player's install, found
// through EdgeUpdate's registry keys. A runtime older than `oldest` is refused. The error is an
// English reason for the log.
[[nodiscard]] std::expected<WebView2Runtime, std::string> find_webview2_runtime(const Environment& env,
                                                                                std::string_view oldest);

// Loads the runtime's client library (once; it stays loaded) and asks it for an environment with
// `user_data` as the profile folder. The handler is called later on this thread's message loop.
[[nodiscard]] HRESULT create_webview2_environment(
    const WebView2Runtime& runtime, const std::filesystem::path& user_data,
    webview2::ICoreWebView2EnvironmentOptions* options,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Compares dotted version texts field by field as numbers ("110.0.1587.40" < "120.0.2210.91").
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

}  // namespace morvik
