#pragma once

// What a window test does "as the page would" to the stand-in WebView2 runtime
// (EmbeddedBrowserWebView.dll of tests/support/standin_webview2). The launcher's own loader loads
// that DLL, so a test finds it with GetModuleHandleW(L"EmbeddedBrowserWebView.dll") once the
// environment exists, and takes these entries with GetProcAddress (StandinDriver::load does so).
//
// Every entry is called on the window's UI thread. Text goes in and out as UTF-8; a returned char*
// is CoTaskMemAlloc'd and the caller frees it with CoTaskMemFree. The entries that raise an event
// do nothing (those returning int answer -1, and a line goes to stderr) while there is no open web
// view: none made yet, or its controller closed.

#include <windows.h>

#include <type_traits>

#ifndef MORVIK_STANDIN_API
#define MORVIK_STANDIN_API
#endif

extern "C" {

// 1 once a controller exists and its web view has been navigated at least once.
MORVIK_STANDIN_API int standin_ready(void);

// Everything the stand-in was given, as one JSON object: the export's arguments and options
// (checkRunningInstance, runtimeType, userDataFolder, additionalBrowserArguments, language,
// targetCompatibleBrowserVersion, allowSingleSignOnUsingOSPrimaryAccount, schemes), the controller
// (parentWindow, visible, bounds, zoomFactor, moveFocus, positionChanged, closed) and the web view
// (settings by property name, navigations, reloads, posted, filters, handlers by event name).
MORVIK_STANDIN_API char* standin_state(void);

// NavigationStarting, as a link the page follows; 1 when the launcher cancelled it.
MORVIK_STANDIN_API int standin_navigate(const char* uri, int user_initiated);

// NewWindowRequested (window.open, target="_blank"); 1 when the launcher set Handled.
MORVIK_STANDIN_API int standin_new_window(const char* uri);

// WebMessageReceived for chrome.webview.postMessage(text) on a page at `source`. Not delivered
// (a line on stderr) while the settings keep script or web messages off, as a page could not post.
MORVIK_STANDIN_API void standin_post_message(const char* source, const char* text);

// PermissionRequested of a COREWEBVIEW2_PERMISSION_KIND; the state the launcher left: 0 default,
// 1 allow, 2 deny.
MORVIK_STANDIN_API int standin_permission(const char* uri, int kind);

// WebResourceRequested for `uri`, as the page loading it. A JSON object: {"answered", "status",
// "reason", "headers" (raw text), "body" (base64 of the whole stream)}. As in the real runtime the
// launcher is asked only when one of its filters matches and, for a scheme other than http(s),
// when it registered that scheme; otherwise "answered" is false and "skipped" says why.
MORVIK_STANDIN_API char* standin_request(const char* uri);

// ProcessFailed of a COREWEBVIEW2_PROCESS_FAILED_KIND.
MORVIK_STANDIN_API void standin_process_failed(int kind);

}  // extern "C"

using StandinReadyFn = int (*)(void);
using StandinStateFn = char* (*)(void);
using StandinNavigateFn = int (*)(const char* uri, int user_initiated);
using StandinNewWindowFn = int (*)(const char* uri);
using StandinPostMessageFn = void (*)(const char* source, const char* text);
using StandinPermissionFn = int (*)(const char* uri, int kind);
using StandinRequestFn = char* (*)(const char* uri);
using StandinProcessFailedFn = void (*)(int kind);

struct StandinDriver {
  StandinReadyFn ready = nullptr;
  StandinStateFn state = nullptr;
  StandinNavigateFn navigate = nullptr;
  StandinNewWindowFn new_window = nullptr;
  StandinPostMessageFn post_message = nullptr;
  StandinPermissionFn permission = nullptr;
  StandinRequestFn request = nullptr;
  StandinProcessFailedFn process_failed = nullptr;

  // False when any entry is missing (another DLL of that name, or an older stand-in).
  bool load(HMODULE module) {
    const auto take = [module](auto& entry, const char* name) {
      // GetProcAddress's FARPROC goes through void*: the cast between function types is the intent.
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
          reinterpret_cast<void*>(::GetProcAddress(module, name)));
      return entry != nullptr;
    };
    return module && take(ready, "standin_ready") && take(state, "standin_state") &&
           take(navigate, "standin_navigate") && take(new_window, "standin_new_window") &&
           take(post_message, "standin_post_message") && take(permission, "standin_permission") &&
           take(request, "standin_request") && take(process_failed, "standin_process_failed");
  }
};
