// Checks the WebView2 COM declarations of shell/win32/webview2_abi.hpp (interface ids, vtable slots,
// where each interface ends, bases, enum values) against a table written here, independently of that
// header, from the interfaces' public descriptions (Microsoft's IDL and reference pages, go-webview2).
#include "shell/win32/webview2_abi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace morvik {
namespace {

namespace wv = morvik::webview2;

// ---- The public table ----------------------------------------------------------------------------

struct PublicInterface {
  std::string_view name;
  std::string_view iid;  // lower case, without braces
  int first_slot;        // slots before its own methods: 3 (IUnknown), or the base's full count
  std::size_t own_count;
  std::vector<std::string_view> methods;  // its own methods, in vtable order
};

const std::vector<PublicInterface>& public_interfaces() {
  // clang-format off
  static const std::vector<PublicInterface> table = {
      {"ICoreWebView2Environment", "b96d755e-0319-4e92-a296-23436f46a1fc", 3, 5,
       {"CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
        "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"}},
      {"ICoreWebView2EnvironmentOptions", "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5", 3, 8,
       {"get_AdditionalBrowserArguments", "put_AdditionalBrowserArguments", "get_Language", "put_Language",
        "get_TargetCompatibleBrowserVersion", "put_TargetCompatibleBrowserVersion",
        "get_AllowSingleSignOnUsingOSPrimaryAccount", "put_AllowSingleSignOnUsingOSPrimaryAccount"}},
      {"ICoreWebView2EnvironmentOptions4", "ac52d13f-0d38-475a-9dca-876580d6793e", 3, 2,
       {"GetCustomSchemeRegistrations", "SetCustomSchemeRegistrations"}},
      {"ICoreWebView2CustomSchemeRegistration", "d60ac92c-37a6-4b26-a39e-95cfe59047bb", 3, 7,
       {"get_SchemeName", "get_TreatAsSecure", "put_TreatAsSecure", "GetAllowedOrigins", "SetAllowedOrigins",
        "get_HasAuthorityComponent", "put_HasAuthorityComponent"}},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d", 3, 1,
       {"Invoke"}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "6c4819f3-c9b7-4260-8127-c9f5bde7f68c", 3, 1,
       {"Invoke"}},
      {"ICoreWebView2Controller", "4d00c0d1-9434-4eb6-8078-8697a560334f", 3, 23,
       {"get_IsVisible", "put_IsVisible", "get_Bounds", "put_Bounds", "get_ZoomFactor", "put_ZoomFactor",
        "add_ZoomFactorChanged", "remove_ZoomFactorChanged", "SetBoundsAndZoomFactor", "MoveFocus",
        "add_MoveFocusRequested", "remove_MoveFocusRequested", "add_GotFocus", "remove_GotFocus", "add_LostFocus",
        "remove_LostFocus", "add_AcceleratorKeyPressed", "remove_AcceleratorKeyPressed", "get_ParentWindow",
        "put_ParentWindow", "NotifyParentWindowPositionChanged", "Close", "get_CoreWebView2"}},
      {"ICoreWebView2", "76eceacb-0462-4d94-ac83-423a6793775e", 3, 58,
       {"get_Settings", "get_Source", "Navigate", "NavigateToString", "add_NavigationStarting",
        "remove_NavigationStarting", "add_ContentLoading", "remove_ContentLoading", "add_SourceChanged",
        "remove_SourceChanged", "add_HistoryChanged", "remove_HistoryChanged", "add_NavigationCompleted",
        "remove_NavigationCompleted", "add_FrameNavigationStarting", "remove_FrameNavigationStarting",
        "add_FrameNavigationCompleted", "remove_FrameNavigationCompleted", "add_ScriptDialogOpening",
        "remove_ScriptDialogOpening", "add_PermissionRequested", "remove_PermissionRequested", "add_ProcessFailed",
        "remove_ProcessFailed", "AddScriptToExecuteOnDocumentCreated", "RemoveScriptToExecuteOnDocumentCreated",
        "ExecuteScript", "CapturePreview", "Reload", "PostWebMessageAsJson", "PostWebMessageAsString",
        "add_WebMessageReceived", "remove_WebMessageReceived", "CallDevToolsProtocolMethod", "get_BrowserProcessId",
        "get_CanGoBack", "get_CanGoForward", "GoBack", "GoForward", "GetDevToolsProtocolEventReceiver", "Stop",
        "add_NewWindowRequested", "remove_NewWindowRequested", "add_DocumentTitleChanged",
        "remove_DocumentTitleChanged", "get_DocumentTitle", "AddHostObjectToScript", "RemoveHostObjectFromScript",
        "OpenDevToolsWindow", "add_ContainsFullScreenElementChanged", "remove_ContainsFullScreenElementChanged",
        "get_ContainsFullScreenElement", "add_WebResourceRequested", "remove_WebResourceRequested",
        "AddWebResourceRequestedFilter", "RemoveWebResourceRequestedFilter", "add_WindowCloseRequested",
        "remove_WindowCloseRequested"}},
      {"ICoreWebView2Settings", "e562e4f0-d7fa-43ac-8d71-c05150499f00", 3, 18,
       {"get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled", "put_IsWebMessageEnabled",
        "get_AreDefaultScriptDialogsEnabled", "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled",
        "put_IsStatusBarEnabled", "get_AreDevToolsEnabled", "put_AreDevToolsEnabled",
        "get_AreDefaultContextMenusEnabled", "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
        "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
        "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled"}},
      {"ICoreWebView2Settings2", "ee9a0f68-f46c-4e32-ac23-ef8cac224d2a", 21, 2, {"get_UserAgent", "put_UserAgent"}},
      {"ICoreWebView2Settings3", "fdb5ab74-af33-4854-84f0-0a631deb5eba", 23, 2,
       {"get_AreBrowserAcceleratorKeysEnabled", "put_AreBrowserAcceleratorKeysEnabled"}},
      {"ICoreWebView2NavigationStartingEventHandler", "9adbe429-f36d-432b-9ddc-f8881fbd76e3", 3, 1, {"Invoke"}},
      {"ICoreWebView2NavigationStartingEventArgs", "5b495469-e119-438a-9b18-7604f25f2e49", 3, 7,
       {"get_Uri", "get_IsUserInitiated", "get_IsRedirected", "get_RequestHeaders", "get_Cancel", "put_Cancel",
        "get_NavigationId"}},
      {"ICoreWebView2NewWindowRequestedEventHandler", "d4c185fe-c81c-4989-97af-2d3fa7ab5651", 3, 1, {"Invoke"}},
      {"ICoreWebView2NewWindowRequestedEventArgs", "34acb11c-fc37-4418-9132-f9c21d1eafb9", 3, 8,
       {"get_Uri", "put_NewWindow", "get_NewWindow", "put_Handled", "get_Handled", "get_IsUserInitiated",
        "GetDeferral", "get_WindowFeatures"}},
      {"ICoreWebView2WebMessageReceivedEventHandler", "57213f19-00e6-49fa-8e07-898ea01ecbd2", 3, 1, {"Invoke"}},
      {"ICoreWebView2WebMessageReceivedEventArgs", "0f99a40c-e962-4207-9e92-e3d542eff849", 3, 3,
       {"get_Source", "get_WebMessageAsJson", "TryGetWebMessageAsString"}},
      {"ICoreWebView2PermissionRequestedEventHandler", "15e1c6a3-c72a-4df3-91d7-d097fbec6bfd", 3, 1, {"Invoke"}},
      {"ICoreWebView2PermissionRequestedEventArgs", "973ae2ef-ff18-4894-8fb2-3c758f046810", 3, 6,
       {"get_Uri", "get_PermissionKind", "get_IsUserInitiated", "get_State", "put_State", "GetDeferral"}},
      {"ICoreWebView2WebResourceRequestedEventHandler", "ab00b74c-15f1-4646-80e8-e76341d25d71", 3, 1, {"Invoke"}},
      {"ICoreWebView2WebResourceRequestedEventArgs", "453e667f-12c7-49d4-be6d-ddbe7956f57a", 3, 5,
       {"get_Request", "get_Response", "put_Response", "GetDeferral", "get_ResourceContext"}},
      {"ICoreWebView2WebResourceRequest", "97055cd4-512c-4264-8b5f-e3f446cea6a5", 3, 7,
       {"get_Uri", "put_Uri", "get_Method", "put_Method", "get_Content", "put_Content", "get_Headers"}},
      {"ICoreWebView2WebResourceResponse", "aafcc94f-fa27-48fd-97df-830ef75aaec9", 3, 7,
       {"get_Content", "put_Content", "get_Headers", "get_StatusCode", "put_StatusCode", "get_ReasonPhrase",
        "put_ReasonPhrase"}},
      {"ICoreWebView2ProcessFailedEventHandler", "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1", 3, 1, {"Invoke"}},
      {"ICoreWebView2ProcessFailedEventArgs", "8155a9a4-1474-4a86-8cae-151b0fa6b8ca", 3, 1,
       {"get_ProcessFailedKind"}},
  };
  // clang-format on
  return table;
}

const PublicInterface* find_public(std::string_view name) {
  for (const auto& entry : public_interfaces()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The slot of `method` in `entry`, or -1 when the table does not list it.
std::ptrdiff_t public_slot(const PublicInterface& entry, std::string_view method) {
  const auto it = std::find(entry.methods.begin(), entry.methods.end(), method);
  if (it == entry.methods.end()) return -1;
  return entry.first_slot + (it - entry.methods.begin());
}

// ---- What the header declares -------------------------------------------------------------------

// The vtable slot of a virtual member function. The Itanium C++ ABI (mingw-w64 g++) stores a pointer
// to a virtual member as {1 + byte offset into the vtable, this adjustment}; -1 if it is not virtual
// or needs an adjustment (which would mean a second base).
template <typename Member>
std::ptrdiff_t vtable_slot(Member member) {
  static_assert(std::is_member_function_pointer_v<Member>);
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0 || words[1] != 0) return -1;
  return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

struct DeclaredMethod {
  std::string_view name;
  std::ptrdiff_t slot;
};

struct HeaderInterface {
  std::string_view name;
  GUID iid;
  int method_count;
  bool complete;  // the shell implements it, so every public slot must be declared
  bool derives_from_iunknown;
  bool virtual_destructor;
  std::size_t size;
  std::vector<DeclaredMethod> methods;  // the ones the shell uses
};

#define MORVIK_SLOT(Iface, Method) \
  DeclaredMethod { #Method, vtable_slot(&wv::Iface::Method) }
#define MORVIK_INTERFACE(Iface, complete, ...)                                                              \
  HeaderInterface {                                                                                         \
#Iface, wv::Iface::kIid, wv::Iface::kMethodCount, complete, std::is_base_of_v < ::IUnknown, wv::Iface>, \
        std::has_virtual_destructor_v < wv::Iface>, sizeof(wv::Iface), {                                    \
      __VA_ARGS__                                                                                           \
    }                                                                                                       \
  }

const std::vector<HeaderInterface>& header_interfaces() {
  static const std::vector<HeaderInterface> list = {
      MORVIK_INTERFACE(ICoreWebView2Environment, false,
                       MORVIK_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller),
                       MORVIK_SLOT(ICoreWebView2Environment, CreateWebResourceResponse)),
      MORVIK_INTERFACE(ICoreWebView2EnvironmentOptions, true,
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, get_Language),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, put_Language),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount)),
      MORVIK_INTERFACE(ICoreWebView2EnvironmentOptions4, true,
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions4, GetCustomSchemeRegistrations),
                       MORVIK_SLOT(ICoreWebView2EnvironmentOptions4, SetCustomSchemeRegistrations)),
      MORVIK_INTERFACE(ICoreWebView2CustomSchemeRegistration, true,
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, get_SchemeName),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, get_TreatAsSecure),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, put_TreatAsSecure),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, GetAllowedOrigins),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, SetAllowedOrigins),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, get_HasAuthorityComponent),
                       MORVIK_SLOT(ICoreWebView2CustomSchemeRegistration, put_HasAuthorityComponent)),
      MORVIK_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, true,
                       MORVIK_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, true,
                       MORVIK_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke)),
      MORVIK_INTERFACE(
          ICoreWebView2Controller, false, MORVIK_SLOT(ICoreWebView2Controller, put_IsVisible),
          MORVIK_SLOT(ICoreWebView2Controller, put_Bounds), MORVIK_SLOT(ICoreWebView2Controller, MoveFocus),
          MORVIK_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
          MORVIK_SLOT(ICoreWebView2Controller, Close), MORVIK_SLOT(ICoreWebView2Controller, get_CoreWebView2)),
      MORVIK_INTERFACE(
          ICoreWebView2, false, MORVIK_SLOT(ICoreWebView2, get_Settings), MORVIK_SLOT(ICoreWebView2, Navigate),
          MORVIK_SLOT(ICoreWebView2, add_NavigationStarting), MORVIK_SLOT(ICoreWebView2, add_PermissionRequested),
          MORVIK_SLOT(ICoreWebView2, add_ProcessFailed), MORVIK_SLOT(ICoreWebView2, Reload),
          MORVIK_SLOT(ICoreWebView2, PostWebMessageAsJson), MORVIK_SLOT(ICoreWebView2, add_WebMessageReceived),
          MORVIK_SLOT(ICoreWebView2, add_NewWindowRequested), MORVIK_SLOT(ICoreWebView2, add_WebResourceRequested),
          MORVIK_SLOT(ICoreWebView2, AddWebResourceRequestedFilter)),
      MORVIK_INTERFACE(ICoreWebView2Settings, false, MORVIK_SLOT(ICoreWebView2Settings, put_IsScriptEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed),
                       MORVIK_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled),
                       MORVIK_SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled)),
      MORVIK_INTERFACE(ICoreWebView2Settings2, false, MORVIK_SLOT(ICoreWebView2Settings2, get_UserAgent),
                       MORVIK_SLOT(ICoreWebView2Settings2, put_UserAgent)),
      MORVIK_INTERFACE(ICoreWebView2Settings3, false,
                       MORVIK_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled)),
      MORVIK_INTERFACE(ICoreWebView2NavigationStartingEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2NavigationStartingEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri),
                       MORVIK_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel)),
      MORVIK_INTERFACE(ICoreWebView2NewWindowRequestedEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
                       MORVIK_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled)),
      MORVIK_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
                       MORVIK_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson),
                       MORVIK_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString)),
      MORVIK_INTERFACE(ICoreWebView2PermissionRequestedEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2PermissionRequestedEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2PermissionRequestedEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2PermissionRequestedEventArgs, get_Uri),
                       MORVIK_SLOT(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind),
                       MORVIK_SLOT(ICoreWebView2PermissionRequestedEventArgs, put_State)),
      MORVIK_INTERFACE(ICoreWebView2WebResourceRequestedEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request),
                       MORVIK_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response)),
      MORVIK_INTERFACE(ICoreWebView2WebResourceRequest, false, MORVIK_SLOT(ICoreWebView2WebResourceRequest, get_Uri)),
      MORVIK_INTERFACE(ICoreWebView2WebResourceResponse, false),
      MORVIK_INTERFACE(ICoreWebView2ProcessFailedEventHandler, true,
                       MORVIK_SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke)),
      MORVIK_INTERFACE(ICoreWebView2ProcessFailedEventArgs, false,
                       MORVIK_SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind)),
  };
  return list;
}

#undef MORVIK_INTERFACE
#undef MORVIK_SLOT

std::string guid_text(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// ---- The checks ---------------------------------------------------------------------------------

TEST(WebView2AbiTable, ListsEachInterfaceOnceWithItsMethodCount) {
  std::set<std::string_view> names;
  for (const auto& entry : public_interfaces()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is listed twice";
    EXPECT_EQ(entry.methods.size(), entry.own_count) << entry.name;
    const std::set<std::string_view> methods(entry.methods.begin(), entry.methods.end());
    EXPECT_EQ(methods.size(), entry.methods.size()) << entry.name << " lists a method twice";
  }
  for (const auto& header : header_interfaces()) {
    EXPECT_NE(find_public(header.name), nullptr) << header.name << " is missing from the public table";
  }
}

TEST(WebView2Abi, InterfaceIdsAreThePublicOnes) {
  for (const auto& header : header_interfaces()) {
    const PublicInterface* entry = find_public(header.name);
    if (entry == nullptr) continue;
    EXPECT_EQ(guid_text(header.iid), entry->iid) << header.name << "::kIid";
  }
}

TEST(WebView2Abi, DeclaredMethodsSitAtTheirPublicSlots) {
  for (const auto& header : header_interfaces()) {
    const PublicInterface* entry = find_public(header.name);
    if (entry == nullptr) continue;
    for (const auto& method : header.methods) {
      const std::ptrdiff_t expected = public_slot(*entry, method.name);
      EXPECT_NE(expected, -1) << header.name << "::" << method.name << " is not a method of the public interface";
      EXPECT_EQ(method.slot, expected) << header.name << "::" << method.name
                                       << (method.slot == -1 ? " is not virtual, or sits behind a second base" : "");
      EXPECT_LT(method.slot, header.method_count) << header.name << "::" << method.name << " lies past kMethodCount";
    }
  }
}

TEST(WebView2Abi, EachInterfaceEndsAtItsLastDeclaredMethod) {
  for (const auto& header : header_interfaces()) {
    const PublicInterface* entry = find_public(header.name);
    if (entry == nullptr) continue;
    const int full = entry->first_slot + static_cast<int>(entry->methods.size());
    std::ptrdiff_t last = entry->first_slot - 1;
    for (const auto& method : header.methods) last = std::max(last, public_slot(*entry, method.name));
    EXPECT_LE(header.method_count, full) << header.name << " declares more slots than the public interface has";
    EXPECT_EQ(header.method_count, last + 1) << header.name << "::kMethodCount should end at its last used method";
    if (header.complete) {
      EXPECT_EQ(header.method_count, full) << header.name << " is implemented by the shell and must be complete";
    }
  }
}

TEST(WebView2Abi, InterfacesFollowThePublicInheritance) {
  for (const auto& header : header_interfaces()) {
    EXPECT_TRUE(header.derives_from_iunknown) << header.name << " does not derive from IUnknown";
    EXPECT_FALSE(header.virtual_destructor) << header.name << " has a virtual destructor, which takes vtable slots";
    EXPECT_EQ(header.size, sizeof(void*)) << header.name << " should hold one vtable pointer and nothing else";
  }
  struct Base {
    std::string_view relation;
    bool holds;
  };
  const Base bases[] = {
      {"ICoreWebView2Settings2 derives from ICoreWebView2Settings",
       std::is_base_of_v<wv::ICoreWebView2Settings, wv::ICoreWebView2Settings2>},
      {"ICoreWebView2Settings3 derives from ICoreWebView2Settings2",
       std::is_base_of_v<wv::ICoreWebView2Settings2, wv::ICoreWebView2Settings3>},
      {"ICoreWebView2EnvironmentOptions4 derives from IUnknown alone, not from ICoreWebView2EnvironmentOptions",
       !std::is_base_of_v<wv::ICoreWebView2EnvironmentOptions, wv::ICoreWebView2EnvironmentOptions4>},
  };
  for (const auto& base : bases) EXPECT_TRUE(base.holds) << base.relation;
}

TEST(WebView2Abi, EnumValuesAndTokenAreThePublicOnes) {
  struct Value {
    std::string_view name;
    long long value;
    long long expected;
    std::size_t size;
  };
  const Value values[] = {
      {"COREWEBVIEW2_PERMISSION_KIND_MICROPHONE", wv::COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, 1,
       sizeof(wv::COREWEBVIEW2_PERMISSION_KIND_MICROPHONE)},
      {"COREWEBVIEW2_PERMISSION_STATE_ALLOW", wv::COREWEBVIEW2_PERMISSION_STATE_ALLOW, 1,
       sizeof(wv::COREWEBVIEW2_PERMISSION_STATE_ALLOW)},
      {"COREWEBVIEW2_PERMISSION_STATE_DENY", wv::COREWEBVIEW2_PERMISSION_STATE_DENY, 2,
       sizeof(wv::COREWEBVIEW2_PERMISSION_STATE_DENY)},
      {"COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL", wv::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, 0,
       sizeof(wv::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)},
      {"COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC", wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC, 0,
       sizeof(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC)},
  };
  for (const auto& v : values) {
    EXPECT_EQ(v.value, v.expected) << v.name;
    EXPECT_EQ(v.size, 4u) << v.name << ": the interfaces pass these enums as 32-bit values";
  }
  // The token may be the header's own or the one of <eventtoken.h>; either is found unqualified here.
  using namespace morvik::webview2;
  EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
}

}  // namespace
}  // namespace morvik
