#pragma once

// The COM interfaces of Microsoft Edge WebView2 that the launcher's window uses, declared from their
// published interface IDs, method order and signatures. Each interface is declared only as far as
// the window's use reaches: later methods of the real interface exist in the runtime but are not
// named here, and an interface is never called past its kMethodCount. Methods the window does not
// call but that come before one it calls keep their place (their handler and value types are
// reduced to IUnknown* or void* where the window never touches them).
//
// "Since" names the first WebView2 release (SDK / Evergreen runtime) that offers an interface.
// tests/shell/win32/webview2_abi_test.cpp checks every ID and slot against a table of its own.

#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace morvik::webview2 {

struct EventRegistrationToken {
  std::int64_t value;
};

enum COREWEBVIEW2_PERMISSION_KIND : int {
  COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION = 0,
  COREWEBVIEW2_PERMISSION_KIND_MICROPHONE = 1,
  COREWEBVIEW2_PERMISSION_KIND_CAMERA = 2,
  COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION = 3,
  COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS = 4,
  COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS = 5,
  COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ = 6,
};

enum COREWEBVIEW2_PERMISSION_STATE : int {
  COREWEBVIEW2_PERMISSION_STATE_DEFAULT = 0,
  COREWEBVIEW2_PERMISSION_STATE_ALLOW = 1,
  COREWEBVIEW2_PERMISSION_STATE_DENY = 2,
};

enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int {
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
};

enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;

#define MORVIK_WV2_METHOD(name) virtual HRESULT STDMETHODCALLTYPE name

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr GUID kIid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(HRESULT error_code, ICoreWebView2Environment* result) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID kIid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(HRESULT error_code, ICoreWebView2Controller* result) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38). The launcher implements it: the runtime reads it.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  static constexpr GUID kIid{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
  static constexpr int kMethodCount = 11;
  MORVIK_WV2_METHOD(get_AdditionalBrowserArguments)(LPWSTR* value) = 0;
  MORVIK_WV2_METHOD(put_AdditionalBrowserArguments)(LPCWSTR value) = 0;
  MORVIK_WV2_METHOD(get_Language)(LPWSTR* value) = 0;
  MORVIK_WV2_METHOD(put_Language)(LPCWSTR value) = 0;
  MORVIK_WV2_METHOD(get_TargetCompatibleBrowserVersion)(LPWSTR* value) = 0;
  MORVIK_WV2_METHOD(put_TargetCompatibleBrowserVersion)(LPCWSTR value) = 0;
  MORVIK_WV2_METHOD(get_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL* allow) = 0;
  MORVIK_WV2_METHOD(put_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL allow) = 0;
};

// Since SDK 1.0.1587.40 (runtime 110.0.1587.40). The launcher implements it: one per own scheme.
struct ICoreWebView2CustomSchemeRegistration : IUnknown {
  static constexpr GUID kIid{0xd60ac92c, 0x37a6, 0x4b26, {0xa3, 0x9e, 0x95, 0xcf, 0xe5, 0x90, 0x47, 0xbb}};
  static constexpr int kMethodCount = 10;
  MORVIK_WV2_METHOD(get_SchemeName)(LPWSTR* scheme_name) = 0;
  MORVIK_WV2_METHOD(get_TreatAsSecure)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_TreatAsSecure)(BOOL value) = 0;
  MORVIK_WV2_METHOD(GetAllowedOrigins)(UINT32* count, LPWSTR** origins) = 0;
  MORVIK_WV2_METHOD(SetAllowedOrigins)(UINT32 count, LPCWSTR* origins) = 0;
  MORVIK_WV2_METHOD(get_HasAuthorityComponent)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_HasAuthorityComponent)(BOOL value) = 0;
};

// Since SDK 1.0.1587.40 (runtime 110.0.1587.40). The launcher implements it beside the options.
struct ICoreWebView2EnvironmentOptions4 : IUnknown {
  static constexpr GUID kIid{0xac52d13f, 0x0d38, 0x475a, {0x9d, 0xca, 0x87, 0x65, 0x80, 0xd6, 0x79, 0x3e}};
  static constexpr int kMethodCount = 5;
  MORVIK_WV2_METHOD(GetCustomSchemeRegistrations)(UINT32* count,
                                                  ICoreWebView2CustomSchemeRegistration*** registrations) = 0;
  MORVIK_WV2_METHOD(SetCustomSchemeRegistrations)(UINT32 count,
                                                  ICoreWebView2CustomSchemeRegistration** registrations) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID kIid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  static constexpr int kMethodCount = 5;
  MORVIK_WV2_METHOD(CreateCoreWebView2Controller)(HWND parent_window,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  MORVIK_WV2_METHOD(CreateWebResourceResponse)(IStream* content, int status_code, LPCWSTR reason_phrase,
                                               LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID kIid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  static constexpr int kMethodCount = 26;
  MORVIK_WV2_METHOD(get_IsVisible)(BOOL* visible) = 0;
  MORVIK_WV2_METHOD(put_IsVisible)(BOOL visible) = 0;
  MORVIK_WV2_METHOD(get_Bounds)(RECT* bounds) = 0;
  MORVIK_WV2_METHOD(put_Bounds)(RECT bounds) = 0;
  MORVIK_WV2_METHOD(get_ZoomFactor)(double* factor) = 0;
  MORVIK_WV2_METHOD(put_ZoomFactor)(double factor) = 0;
  MORVIK_WV2_METHOD(add_ZoomFactorChanged)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_ZoomFactorChanged)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(SetBoundsAndZoomFactor)(RECT bounds, double factor) = 0;
  MORVIK_WV2_METHOD(MoveFocus)(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
  MORVIK_WV2_METHOD(add_MoveFocusRequested)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_MoveFocusRequested)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_GotFocus)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_GotFocus)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_LostFocus)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_LostFocus)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_AcceleratorKeyPressed)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_AcceleratorKeyPressed)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(get_ParentWindow)(HWND* parent) = 0;
  MORVIK_WV2_METHOD(put_ParentWindow)(HWND parent) = 0;
  MORVIK_WV2_METHOD(NotifyParentWindowPositionChanged)() = 0;
  MORVIK_WV2_METHOD(Close)() = 0;
  MORVIK_WV2_METHOD(get_CoreWebView2)(ICoreWebView2** web_view) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID kIid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  static constexpr int kMethodCount = 21;
  MORVIK_WV2_METHOD(get_IsScriptEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_IsScriptEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_IsWebMessageEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_IsWebMessageEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_AreDefaultScriptDialogsEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_AreDefaultScriptDialogsEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_IsStatusBarEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_IsStatusBarEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_AreDevToolsEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_AreDevToolsEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_AreDefaultContextMenusEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_AreDefaultContextMenusEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_AreHostObjectsAllowed)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_AreHostObjectsAllowed)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_IsZoomControlEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_IsZoomControlEnabled)(BOOL value) = 0;
  MORVIK_WV2_METHOD(get_IsBuiltInErrorPageEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_IsBuiltInErrorPageEnabled)(BOOL value) = 0;
};

// Since SDK 1.0.864.35 (runtime 91.0.864.35).
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  static constexpr GUID kIid{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
  static constexpr int kMethodCount = 23;
  MORVIK_WV2_METHOD(get_UserAgent)(LPWSTR* user_agent) = 0;
  MORVIK_WV2_METHOD(put_UserAgent)(LPCWSTR user_agent) = 0;
};

// Since SDK 1.0.864.35 (runtime 91.0.864.35).
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  static constexpr GUID kIid{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
  static constexpr int kMethodCount = 25;
  MORVIK_WV2_METHOD(get_AreBrowserAcceleratorKeysEnabled)(BOOL* value) = 0;
  MORVIK_WV2_METHOD(put_AreBrowserAcceleratorKeysEnabled)(BOOL value) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID kIid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  static constexpr int kMethodCount = 9;
  MORVIK_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
  MORVIK_WV2_METHOD(get_IsUserInitiated)(BOOL* user_initiated) = 0;
  MORVIK_WV2_METHOD(get_IsRedirected)(BOOL* redirected) = 0;
  MORVIK_WV2_METHOD(get_RequestHeaders)(IUnknown** headers) = 0;
  MORVIK_WV2_METHOD(get_Cancel)(BOOL* cancel) = 0;
  MORVIK_WV2_METHOD(put_Cancel)(BOOL cancel) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID kIid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  static constexpr int kMethodCount = 7;
  MORVIK_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
  MORVIK_WV2_METHOD(put_NewWindow)(ICoreWebView2* new_window) = 0;
  MORVIK_WV2_METHOD(get_NewWindow)(ICoreWebView2** new_window) = 0;
  MORVIK_WV2_METHOD(put_Handled)(BOOL handled) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID kIid{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  static constexpr int kMethodCount = 6;
  MORVIK_WV2_METHOD(get_Source)(LPWSTR* source) = 0;
  MORVIK_WV2_METHOD(get_WebMessageAsJson)(LPWSTR* json) = 0;
  MORVIK_WV2_METHOD(TryGetWebMessageAsString)(LPWSTR* text) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID kIid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{0x973ae2ef, 0xff18, 0x4894, {0x8f, 0xb2, 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10}};
  static constexpr int kMethodCount = 8;
  MORVIK_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
  MORVIK_WV2_METHOD(get_PermissionKind)(COREWEBVIEW2_PERMISSION_KIND* kind) = 0;
  MORVIK_WV2_METHOD(get_IsUserInitiated)(BOOL* user_initiated) = 0;
  MORVIK_WV2_METHOD(get_State)(COREWEBVIEW2_PERMISSION_STATE* state) = 0;
  MORVIK_WV2_METHOD(put_State)(COREWEBVIEW2_PERMISSION_STATE state) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2WebResourceRequest : IUnknown {
  static constexpr GUID kIid{0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(get_Uri)(LPWSTR* uri) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38). Made by the environment, handed back whole.
struct ICoreWebView2WebResourceResponse : IUnknown {
  static constexpr GUID kIid{0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
  static constexpr int kMethodCount = 3;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
  static constexpr int kMethodCount = 6;
  MORVIK_WV2_METHOD(get_Request)(ICoreWebView2WebResourceRequest** request) = 0;
  MORVIK_WV2_METHOD(get_Response)(ICoreWebView2WebResourceResponse** response) = 0;
  MORVIK_WV2_METHOD(put_Response)(ICoreWebView2WebResourceResponse* response) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID kIid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(get_ProcessFailedKind)(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38).
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr GUID kIid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  static constexpr int kMethodCount = 4;
  MORVIK_WV2_METHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// Since SDK 1.0.622.22 (runtime 86.0.622.38). Declared up to AddWebResourceRequestedFilter.
struct ICoreWebView2 : IUnknown {
  static constexpr GUID kIid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  static constexpr int kMethodCount = 58;
  MORVIK_WV2_METHOD(get_Settings)(ICoreWebView2Settings** settings) = 0;
  MORVIK_WV2_METHOD(get_Source)(LPWSTR* uri) = 0;
  MORVIK_WV2_METHOD(Navigate)(LPCWSTR uri) = 0;
  MORVIK_WV2_METHOD(NavigateToString)(LPCWSTR html) = 0;
  MORVIK_WV2_METHOD(add_NavigationStarting)(ICoreWebView2NavigationStartingEventHandler* handler,
                                            EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_NavigationStarting)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_ContentLoading)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_ContentLoading)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_SourceChanged)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_SourceChanged)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_HistoryChanged)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_HistoryChanged)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_NavigationCompleted)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_NavigationCompleted)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_FrameNavigationStarting)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_FrameNavigationStarting)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_FrameNavigationCompleted)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_FrameNavigationCompleted)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_ScriptDialogOpening)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_ScriptDialogOpening)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_PermissionRequested)(ICoreWebView2PermissionRequestedEventHandler* handler,
                                             EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_PermissionRequested)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_ProcessFailed)(ICoreWebView2ProcessFailedEventHandler* handler,
                                       EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_ProcessFailed)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(AddScriptToExecuteOnDocumentCreated)(LPCWSTR script, IUnknown* handler) = 0;
  MORVIK_WV2_METHOD(RemoveScriptToExecuteOnDocumentCreated)(LPCWSTR id) = 0;
  MORVIK_WV2_METHOD(ExecuteScript)(LPCWSTR script, IUnknown* handler) = 0;
  MORVIK_WV2_METHOD(CapturePreview)(int image_format, IStream* image_stream, IUnknown* handler) = 0;
  MORVIK_WV2_METHOD(Reload)() = 0;
  MORVIK_WV2_METHOD(PostWebMessageAsJson)(LPCWSTR json) = 0;
  MORVIK_WV2_METHOD(PostWebMessageAsString)(LPCWSTR text) = 0;
  MORVIK_WV2_METHOD(add_WebMessageReceived)(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                            EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_WebMessageReceived)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(CallDevToolsProtocolMethod)(LPCWSTR method, LPCWSTR parameters, IUnknown* handler) = 0;
  MORVIK_WV2_METHOD(get_BrowserProcessId)(UINT32* id) = 0;
  MORVIK_WV2_METHOD(get_CanGoBack)(BOOL* can) = 0;
  MORVIK_WV2_METHOD(get_CanGoForward)(BOOL* can) = 0;
  MORVIK_WV2_METHOD(GoBack)() = 0;
  MORVIK_WV2_METHOD(GoForward)() = 0;
  MORVIK_WV2_METHOD(GetDevToolsProtocolEventReceiver)(LPCWSTR event_name, IUnknown** receiver) = 0;
  MORVIK_WV2_METHOD(Stop)() = 0;
  MORVIK_WV2_METHOD(add_NewWindowRequested)(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                            EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_NewWindowRequested)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(add_DocumentTitleChanged)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_DocumentTitleChanged)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(get_DocumentTitle)(LPWSTR* title) = 0;
  MORVIK_WV2_METHOD(AddHostObjectToScript)(LPCWSTR name, VARIANT* object) = 0;
  MORVIK_WV2_METHOD(RemoveHostObjectFromScript)(LPCWSTR name) = 0;
  MORVIK_WV2_METHOD(OpenDevToolsWindow)() = 0;
  MORVIK_WV2_METHOD(add_ContainsFullScreenElementChanged)(IUnknown* handler, EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_ContainsFullScreenElementChanged)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(get_ContainsFullScreenElement)(BOOL* contains) = 0;
  MORVIK_WV2_METHOD(add_WebResourceRequested)(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                              EventRegistrationToken* token) = 0;
  MORVIK_WV2_METHOD(remove_WebResourceRequested)(EventRegistrationToken token) = 0;
  MORVIK_WV2_METHOD(AddWebResourceRequestedFilter)(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
};

#undef MORVIK_WV2_METHOD

// The entry the runtime's client library exports (EmbeddedBrowserWebView.dll): what the SDK's
// loader calls once it has found the runtime.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance, int runtime_type,
                                                              LPCWSTR user_data_folder, IUnknown* options,
                                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace morvik::webview2
