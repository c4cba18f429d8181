#pragma once

#include <string>
#include <vector>

#include "shell/win32/com_object.hpp"
#include "shell/win32/webview2_abi.hpp"

namespace morvik::win32 {

// One scheme the launcher serves itself (the page, the cached news images).
struct OwnScheme {
  std::wstring name;
  std::vector<std::wstring> allowed_origins;  // origins whose pages may request it
};

struct EnvironmentSettings {
  std::wstring browser_arguments;
  std::wstring target_version;  // the oldest runtime whose interfaces the window uses
  std::vector<OwnScheme> schemes;
};

// The options the runtime reads when it creates the environment: the browser's arguments and the
// launcher's own schemes (secure, with a host part, so "morvik://localhost/index.html" is an origin
// of its own).
[[nodiscard]] ComPtr<webview2::ICoreWebView2EnvironmentOptions> make_environment_options(EnvironmentSettings settings);

}  // namespace morvik::win32
