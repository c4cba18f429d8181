// A stand-in for the Microsoft Edge WebView2 runtime, for the window's tests under Wine, where the
// real runtime cannot run. The launcher's loader finds it where it finds the real one
// (<runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll) and gets from it an environment, a
// controller and a web view that keep whatever the launcher sets and answer as the runtime does:
// asynchronously through the UI thread's message loop, on that thread only, and not at all once
// closed. The page is played by the test through the entries of standin_driver.hpp or, for a whole
// launcher process, by the autopilot.
//
// MORVIK_STANDIN_FAIL=<hex HRESULT>   the environment fails with that error, as a broken install does
// MORVIK_STANDIN_AUTOPILOT=<file>     after the first Navigate the page loads itself and its relative
//                                     assets, says it is shown and calls settings_load; once that is
//                                     answered the report goes to <file> and the page asks the window
//                                     to close. A failure is reported in the same file ("error"),
//                                     and on stderr.

// Before the driver's header: its declarations are what exports the entries.
#define MORVIK_STANDIN_API __declspec(dllexport)
#include "standin_driver.hpp"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/win32/webview2_abi.hpp"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace morvik::webview2;
using nlohmann::json;

// ---- text ----

void complain(std::string_view line) {
  std::fprintf(stderr, "standin-webview2: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string out(
      static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

std::string narrow(const wchar_t* text) { return text ? narrow(std::wstring_view(text)) : std::string(); }

std::string utf8_arg(const char* text) { return text ? text : ""; }

// The launcher's texts (posted messages) need not be valid UTF-8; a report never fails on them.
std::string dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Read with GetEnvironmentVariableW: a test sets these with SetEnvironmentVariableW, which the C
// runtime's getenv does not see.
std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(::GetEnvironmentVariableW(name, nullptr, 0), L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// A value of raw header text ("Name: value" lines), by case-insensitive name.
std::string header_value(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const auto end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && same_text(trim(line.substr(0, colon)), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
  }
  return {};
}

// A filter of AddWebResourceRequestedFilter: '*' stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t taken = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j)
      group = group << 8 | (j < taken ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= taken ? kDigits[group >> (18 - 6 * j) & 63] : '=';
  }
  return out;
}

json rect_json(const RECT& rect) {
  return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

// ---- COM plumbing ----

// What we hand out is the caller's to free with CoTaskMemFree.
HRESULT give_text(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::wmemcpy(*out, text.data(), text.size());
  (*out)[text.size()] = L'\0';
  return S_OK;
}

char* give_utf8(std::string_view text) {
  auto* out = static_cast<char*>(::CoTaskMemAlloc(text.size() + 1));
  if (!out) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = '\0';
  return out;
}

template <typename T>
HRESULT give(T value, T* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// A string the launcher's object hands us: ours to free. Null when it has none.
template <typename Getter>
json take_text(Getter&& getter) {
  LPWSTR value = nullptr;
  const HRESULT result = getter(&value);
  json out = SUCCEEDED(result) && value ? json(narrow(value)) : json();
  ::CoTaskMemFree(value);
  return out;
}

template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref adopt(T* object) {
    Ref ref;
    ref.m_object = object;
    return ref;
  }
  static Ref share(T* object) {
    if (object) object->AddRef();
    return adopt(object);
  }
  Ref(const Ref& other) : m_object(other.m_object) {
    if (m_object) m_object->AddRef();
  }
  Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~Ref() {
    if (m_object) m_object->Release();
  }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  T** put() {
    *this = nullptr;
    return &m_object;
  }
  // Our reference goes to an out-parameter.
  T* detach() { return std::exchange(m_object, nullptr); }

 private:
  T* m_object = nullptr;
};

// One interface per object; `Bases` are the interfaces it extends, answered by QueryInterface too.
template <typename Interface, typename... Bases>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == Interface::kIid || ((iid == Bases::kIid) || ...)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> m_references{1};
};

std::int64_t next_token() {
  static std::atomic<std::int64_t> last{0};
  return ++last;
}

// An event the launcher may subscribe to but that the stand-in never raises.
HRESULT ignore_event(EventRegistrationToken* token) { return give(EventRegistrationToken{next_token()}, token); }

HRESULT not_emulated(const char* method) {
  complain(std::string(method) + " is not emulated");
  return E_NOTIMPL;
}

template <typename Handler>
class HandlerList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler) return E_INVALIDARG;
    if (!token) return E_POINTER;
    token->value = next_token();
    m_entries.push_back({token->value, Ref<Handler>::share(handler)});
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    Ref<Handler> gone;  // released once it has left the list: its Release may call back into us
    const auto entry = std::ranges::find(m_entries, token.value, &Entry::token);
    if (entry != m_entries.end()) {
      gone = std::move(entry->handler);
      m_entries.erase(entry);
    }
    return S_OK;
  }
  void clear() {
    const auto gone = std::move(m_entries);
    m_entries.clear();
  }
  std::size_t size() const { return m_entries.size(); }
  // Every handler sees the same arguments, in the order they were added; one added or removed by
  // a handler counts from the next event on.
  template <typename Args>
  void fire(ICoreWebView2* sender, Args* args) const {
    const auto snapshot = m_entries;
    for (const Entry& entry : snapshot) entry.handler->Invoke(sender, args);
  }

 private:
  struct Entry {
    std::int64_t token;
    Ref<Handler> handler;
  };
  std::vector<Entry> m_entries;
};

// ---- the UI thread ----

constexpr UINT kRunTask = WM_APP + 1;
constexpr UINT_PTR kAutopilotTimer = 1;
void autopilot_tick();

LRESULT CALLBACK task_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  if (message == WM_TIMER && wparam == kAutopilotTimer) {
    autopilot_tick();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The runtime answers through the calling thread's message loop, never from inside the call: so do
// we, through a message-only window of that thread.
HWND task_window() {
  static std::mutex lock;
  static std::vector<HWND> windows;
  static const ATOM window_class = [] {
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    info.lpfnWndProc = task_window_proc;
    info.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    info.lpszClassName = L"MorvikStandinWebView2Tasks";
    return ::RegisterClassExW(&info);
  }();
  const std::lock_guard hold(lock);
  const DWORD thread = ::GetCurrentThreadId();
  std::erase_if(windows, [](HWND window) { return !::IsWindow(window); });
  for (HWND window : windows) {
    if (::GetWindowThreadProcessId(window, nullptr) == thread) return window;
  }
  HWND window = ::CreateWindowExW(0, MAKEINTATOM(window_class), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  reinterpret_cast<HINSTANCE>(&__ImageBase), nullptr);
  if (!window) complain("could not make the message window");
  windows.push_back(window);
  return window;
}

void post_task(std::function<void()> task) {
  auto boxed = std::make_unique<std::function<void()>>(std::move(task));
  if (::PostMessageW(task_window(), kRunTask, 0, reinterpret_cast<LPARAM>(boxed.get()))) {
    boxed.release();
  } else {
    complain("could not post to the UI thread's message queue");
  }
}

// The runtime's objects belong to the thread that made them and refuse calls from any other.
bool off_thread(DWORD owner, const char* method) {
  if (::GetCurrentThreadId() == owner) return false;
  complain(std::string(method) + " called off the UI thread");
  return true;
}

#define STANDIN_UI_THREAD()                                        \
  do {                                                             \
    if (off_thread(m_thread, __func__)) return RPC_E_WRONG_THREAD; \
  } while (false)
// ...and, once closed, answer nothing but their removals.
#define STANDIN_OPEN()                                            \
  do {                                                            \
    STANDIN_UI_THREAD();                                          \
    if (m_closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); \
  } while (false)

// ---- settings ----

#define STANDIN_FLAGS(X)            \
  X(IsScriptEnabled)                \
  X(IsWebMessageEnabled)            \
  X(AreDefaultScriptDialogsEnabled) \
  X(IsStatusBarEnabled)             \
  X(AreDevToolsEnabled)             \
  X(AreDefaultContextMenusEnabled)  \
  X(AreHostObjectsAllowed)          \
  X(IsZoomControlEnabled)           \
  X(IsBuiltInErrorPageEnabled)      \
  X(AreBrowserAcceleratorKeysEnabled)

class Settings final : public ComObject<ICoreWebView2Settings3, ICoreWebView2Settings2, ICoreWebView2Settings> {
 public:
  // Every boolean starts TRUE, as in the runtime.
  Settings() {
#define STANDIN_FLAG_DEFAULT(name) m_flags[#name] = true;
    STANDIN_FLAGS(STANDIN_FLAG_DEFAULT)
#undef STANDIN_FLAG_DEFAULT
  }

#define STANDIN_FLAG_METHODS(name)                                                                      \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override { return give<BOOL>(flag(#name), value); } \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                                           \
    m_flags[#name] = value != FALSE;                                                                    \
    return S_OK;                                                                                        \
  }
  STANDIN_FLAGS(STANDIN_FLAG_METHODS)
#undef STANDIN_FLAG_METHODS

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* user_agent) override { return give_text(m_user_agent, user_agent); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR user_agent) override {
    if (!user_agent) return E_INVALIDARG;
    m_user_agent = user_agent;
    return S_OK;
  }

  bool flag(const std::string& name) const { return m_flags.at(name); }
  json state() const {
    json out(m_flags);
    out["UserAgent"] = narrow(m_user_agent);
    return out;
  }

 private:
  std::map<std::string, bool> m_flags;
  std::wstring m_user_agent =
      L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      L"Safari/537.36 Edg/120.0.0.0";
};

// ---- event arguments ----

class NavigationStartingArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user_initiated)
      : m_uri(std::move(uri)), m_user_initiated(user_initiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(m_uri, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) override {
    return give<BOOL>(m_user_initiated, user_initiated);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override { return give<BOOL>(FALSE, redirected); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) override {
    if (headers) *headers = nullptr;
    return not_emulated(__func__);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give<BOOL>(m_cancel, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    m_cancel = cancel != FALSE;
    return S_OK;
  }

  bool cancelled() const { return m_cancel; }

 private:
  std::wstring m_uri;
  bool m_user_initiated;
  bool m_cancel = false;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : m_uri(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(m_uri, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* new_window) override {
    m_new_window = Ref<ICoreWebView2>::share(new_window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** new_window) override {
    return give(Ref(m_new_window).detach(), new_window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    m_handled = handled != FALSE;
    return S_OK;
  }

  bool handled() const { return m_handled; }

 private:
  std::wstring m_uri;
  Ref<ICoreWebView2> m_new_window;
  bool m_handled = false;
};

class WebMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring json_text, std::wstring text)
      : m_source(std::move(source)), m_json(std::move(json_text)), m_text(std::move(text)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return give_text(m_source, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json_text) override { return give_text(m_json, json_text); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override { return give_text(m_text, text); }

 private:
  std::wstring m_source, m_json, m_text;
};

class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind) : m_uri(std::move(uri)), m_kind(kind) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(m_uri, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    return give(m_kind, kind);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) override {
    return give<BOOL>(TRUE, user_initiated);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override { return give(m_state, state); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    m_state = state;
    return S_OK;
  }

  COREWEBVIEW2_PERMISSION_STATE state() const { return m_state; }

 private:
  std::wstring m_uri;
  COREWEBVIEW2_PERMISSION_KIND m_kind;
  COREWEBVIEW2_PERMISSION_STATE m_state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : m_kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    return give(m_kind, kind);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

// ---- web resources ----

class WebResourceRequest final : public ComObject<ICoreWebView2WebResourceRequest> {
 public:
  explicit WebResourceRequest(std::wstring uri) : m_uri(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give_text(m_uri, uri); }

 private:
  std::wstring m_uri;
};

// Our header declares no method of the response past IUnknown: what the launcher put in is read
// back through a private IID that only our own responses answer.
constexpr GUID kOwnResponseIid{0x6d3e2a41, 0x58c7, 0x4f0e, {0x9a, 0x61, 0x2b, 0x84, 0x0c, 0x5f, 0xd3, 0x17}};

class Response final : public ComObject<ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : m_content(Ref<IStream>::share(content)),
        m_status(status),
        m_reason(std::move(reason)),
        m_headers(std::move(headers)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out && iid == kOwnResponseIid) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }

  static Ref<Response> own(ICoreWebView2WebResourceResponse* response) {
    Ref<Response> out;
    if (response) response->QueryInterface(kOwnResponseIid, reinterpret_cast<void**>(out.put()));
    return out;
  }

  int status() const { return m_status; }
  std::string reason() const { return narrow(m_reason); }
  std::string headers() const { return narrow(m_headers); }
  // The whole stream, from its start.
  std::string body() const {
    std::string out;
    if (!m_content) return out;
    if (FAILED(m_content->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)))
      complain("the response's stream cannot seek");
    char chunk[16384];
    ULONG got = 0;
    while (SUCCEEDED(m_content->Read(chunk, sizeof chunk, &got)) && got > 0) out.append(chunk, got);
    return out;
  }

 private:
  Ref<IStream> m_content;
  int m_status;
  std::wstring m_reason, m_headers;
};

class WebResourceRequestedArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit WebResourceRequestedArgs(Ref<WebResourceRequest> request) : m_request(std::move(request)) {}

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return give<ICoreWebView2WebResourceRequest*>(Ref(m_request).detach(), request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return give<ICoreWebView2WebResourceResponse*>(Ref(m_response).detach(), response);
  }
  // Only a response of the environment's CreateWebResourceResponse will do.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    Ref<Response> own = Response::own(response);
    if (response && !own) {
      complain("put_Response was given a response the environment did not make");
      return E_INVALIDARG;
    }
    m_response = std::move(own);
    return S_OK;
  }

  Response* response() const { return m_response.get(); }

 private:
  Ref<WebResourceRequest> m_request;
  Ref<Response> m_response;
};

struct Served {
  bool answered = false;
  int status = 0;
  std::string reason, headers, body;
  std::string skipped;  // why the launcher was not asked
};

// ---- the web view ----

class WebView;
void autopilot_arm(WebView* web_view);

class WebView final : public ComObject<ICoreWebView2> {
 public:
  explicit WebView(std::vector<std::string> schemes)
      : m_schemes(std::move(schemes)), m_settings(Ref<Settings>::adopt(new Settings)) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    STANDIN_OPEN();
    return give<ICoreWebView2Settings*>(Ref(m_settings).detach(), settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    STANDIN_OPEN();
    return give_text(widen(m_source), uri);
  }
  // Only recorded: the page (the test, or the autopilot) raises NavigationStarting.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    STANDIN_OPEN();
    if (!uri || !*uri) return E_INVALIDARG;
    m_source = narrow(uri);
    m_navigations.push_back(m_source);
    if (m_navigations.size() == 1) autopilot_arm(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return not_emulated(__func__); }

  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_navigation_starting.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_navigation_starting.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_permission_requested.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_permission_requested.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_process_failed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_process_failed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, IUnknown*) override {
    return not_emulated(__func__);
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, IUnknown*) override { return not_emulated(__func__); }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return not_emulated(__func__); }
  HRESULT STDMETHODCALLTYPE Reload() override {
    STANDIN_OPEN();
    ++m_reloads;
    return S_OK;
  }
  // The runtime refuses a text that is not JSON; the page would get it parsed.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json_text) override {
    STANDIN_OPEN();
    if (!json_text) return E_INVALIDARG;
    std::string text = narrow(json_text);
    if (json::parse(text, nullptr, false).is_discarded()) {
      complain("PostWebMessageAsJson was given a text that is not JSON: " + text);
      return E_INVALIDARG;
    }
    m_posted.push_back(std::move(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return not_emulated(__func__); }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_web_message_received.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_web_message_received.remove(token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override {
    return not_emulated(__func__);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    return give<UINT32>(::GetCurrentProcessId(), id);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) override { return give<BOOL>(FALSE, can); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) override { return give<BOOL>(FALSE, can); }
  HRESULT STDMETHODCALLTYPE GoBack() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown** receiver) override {
    if (receiver) *receiver = nullptr;
    return not_emulated(__func__);
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_new_window_requested.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_new_window_requested.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override { return give_text(L"", title); }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return not_emulated(__func__); }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
    return give<BOOL>(FALSE, contains);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    STANDIN_OPEN();
    return m_web_resource_requested.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    STANDIN_UI_THREAD();
    return m_web_resource_requested.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    STANDIN_OPEN();
    if (!uri) return E_INVALIDARG;
    m_filters.push_back({narrow(uri), context});
    return S_OK;
  }

  // ---- what the page, the controller and the driver do ----

  DWORD thread() const { return m_thread; }
  bool closed() const { return m_closed; }
  bool navigated() const { return !m_navigations.empty(); }
  const std::string& source() const { return m_source; }
  const std::vector<std::string>& posted() const { return m_posted; }

  // The controller's Close: the runtime lets go of every handler then.
  void close() {
    m_closed = true;
    m_navigation_starting.clear();
    m_new_window_requested.clear();
    m_web_message_received.clear();
    m_permission_requested.clear();
    m_web_resource_requested.clear();
    m_process_failed.clear();
  }

  json state() const {
    json filters = json::array();
    for (const Filter& filter : m_filters) filters.push_back({{"uri", filter.uri}, {"context", filter.context}});
    return {{"settings", m_settings->state()},
            {"navigations", m_navigations},
            {"reloads", m_reloads},
            {"posted", m_posted},
            {"filters", filters},
            {"handlers",
             {{"NavigationStarting", m_navigation_starting.size()},
              {"NewWindowRequested", m_new_window_requested.size()},
              {"WebMessageReceived", m_web_message_received.size()},
              {"PermissionRequested", m_permission_requested.size()},
              {"WebResourceRequested", m_web_resource_requested.size()},
              {"ProcessFailed", m_process_failed.size()}}}};
  }

  // Whether the launcher cancelled it.
  bool navigation_starting(const std::string& uri, bool user_initiated) {
    const auto args = Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(widen(uri), user_initiated));
    m_navigation_starting.fire(this, args.get());
    return args->cancelled();
  }

  bool new_window(const std::string& uri) {
    const auto args = Ref<NewWindowArgs>::adopt(new NewWindowArgs(widen(uri)));
    m_new_window_requested.fire(this, args.get());
    return args->handled();
  }

  // chrome.webview.postMessage(text): the launcher gets the text, and its JSON form as the
  // runtime gives it. A page without script or web messages posts nothing.
  bool deliver_message(const std::string& source, const std::string& text) {
    if (m_closed) return false;
    if (!m_settings->flag("IsScriptEnabled") || !m_settings->flag("IsWebMessageEnabled")) {
      complain("a page cannot post while IsScriptEnabled or IsWebMessageEnabled is off: " + text);
      return false;
    }
    const auto args = Ref<WebMessageArgs>::adopt(new WebMessageArgs(widen(source), widen(dump(text)), widen(text)));
    m_web_message_received.fire(this, args.get());
    return true;
  }

  COREWEBVIEW2_PERMISSION_STATE permission(const std::string& uri, int kind) {
    const auto args =
        Ref<PermissionArgs>::adopt(new PermissionArgs(widen(uri), static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind)));
    m_permission_requested.fire(this, args.get());
    return args->state();
  }

  Served request(const std::string& uri) {
    Served out;
    out.skipped = unreachable(uri);
    if (!out.skipped.empty()) {
      complain("WebResourceRequested not raised for " + uri + ": " + out.skipped);
      return out;
    }
    const auto request = Ref<WebResourceRequest>::adopt(new WebResourceRequest(widen(uri)));
    const auto args = Ref<WebResourceRequestedArgs>::adopt(new WebResourceRequestedArgs(request));
    m_web_resource_requested.fire(this, args.get());
    if (const Response* response = args->response()) {
      out.answered = true;
      out.status = response->status();
      out.reason = response->reason();
      out.headers = response->headers();
      out.body = response->body();
    }
    return out;
  }

  void process_failed(int kind) {
    const auto args =
        Ref<ProcessFailedArgs>::adopt(new ProcessFailedArgs(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind)));
    m_process_failed.fire(this, args.get());
  }

 private:
  struct Filter {
    std::string uri;
    int context;
  };

  // The runtime raises WebResourceRequested only for an address one of the filters matches, and
  // for a scheme other than http(s) only when the environment's options registered it.
  std::string unreachable(const std::string& uri) const {
    const std::string scheme = uri.substr(0, uri.find(':'));
    const bool known = same_text(scheme, "http") || same_text(scheme, "https") ||
                       std::ranges::any_of(m_schemes, [&](const std::string& own) { return same_text(own, scheme); });
    if (!known) return "the scheme \"" + scheme + "\" is not registered";
    for (const Filter& filter : m_filters) {
      if (wildcard_match(filter.uri, uri)) return {};
    }
    return "no filter matches";
  }

  const DWORD m_thread = ::GetCurrentThreadId();
  const std::vector<std::string> m_schemes;
  Ref<Settings> m_settings;
  bool m_closed = false;
  std::string m_source = "about:blank";
  std::vector<std::string> m_navigations;
  int m_reloads = 0;
  std::vector<std::string> m_posted;
  std::vector<Filter> m_filters;
  HandlerList<ICoreWebView2NavigationStartingEventHandler> m_navigation_starting;
  HandlerList<ICoreWebView2NewWindowRequestedEventHandler> m_new_window_requested;
  HandlerList<ICoreWebView2WebMessageReceivedEventHandler> m_web_message_received;
  HandlerList<ICoreWebView2PermissionRequestedEventHandler> m_permission_requested;
  HandlerList<ICoreWebView2WebResourceRequestedEventHandler> m_web_resource_requested;
  HandlerList<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
};

// ---- the controller ----

class Controller final : public ComObject<ICoreWebView2Controller> {
 public:
  Controller(HWND parent, Ref<WebView> web_view) : m_parent(parent), m_web_view(std::move(web_view)) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    STANDIN_OPEN();
    return give<BOOL>(m_visible, visible);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    STANDIN_OPEN();
    m_visible = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    STANDIN_OPEN();
    return give(m_bounds, bounds);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    STANDIN_OPEN();
    m_bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override {
    STANDIN_OPEN();
    return give(m_zoom, factor);
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
    STANDIN_OPEN();
    if (!(factor > 0)) return E_INVALIDARG;
    m_zoom = factor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) override {
    STANDIN_OPEN();
    if (!(factor > 0)) return E_INVALIDARG;
    m_bounds = bounds;
    m_zoom = factor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    STANDIN_OPEN();
    ++m_move_focus;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken* token) override {
    return ignore_event(token);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    STANDIN_OPEN();
    return give(m_parent, parent);
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    STANDIN_OPEN();
    m_parent = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    STANDIN_OPEN();
    ++m_position_changed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    STANDIN_UI_THREAD();
    if (!m_closed) {
      m_closed = true;
      m_web_view->close();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override {
    STANDIN_OPEN();
    return give<ICoreWebView2*>(Ref(m_web_view).detach(), web_view);
  }

  WebView* web_view() const { return m_web_view.get(); }
  bool closed() const { return m_closed; }
  HWND parent() const { return m_parent; }
  RECT bounds() const { return m_bounds; }

  json state() const {
    return {{"parentWindow", reinterpret_cast<std::uintptr_t>(m_parent)},
            {"visible", m_visible},
            {"bounds", rect_json(m_bounds)},
            {"zoomFactor", m_zoom},
            {"moveFocus", m_move_focus},
            {"positionChanged", m_position_changed},
            {"closed", m_closed}};
  }

 private:
  const DWORD m_thread = ::GetCurrentThreadId();
  HWND m_parent;
  Ref<WebView> m_web_view;
  bool m_visible = true;
  RECT m_bounds{};
  double m_zoom = 1.0;
  int m_move_focus = 0;
  int m_position_changed = 0;
  bool m_closed = false;
};

// ---- the environment and what the stand-in keeps ----

struct Runtime {
  json launch = json::object();  // the export's arguments and what the options said
  Ref<Controller> controller;    // the newest: what standin_state and the driver speak of
};

// Never destroyed: at process exit the launcher's handlers it may hold are no longer ours to release.
Runtime& runtime() {
  static Runtime* const state = new Runtime;
  return *state;
}

class Environment final : public ComObject<ICoreWebView2Environment> {
 public:
  explicit Environment(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    STANDIN_UI_THREAD();
    if (!handler) return E_POINTER;
    if (!::IsWindow(parent)) return E_INVALIDARG;
    post_task([schemes = m_schemes, parent,
               done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler)] {
      const auto controller = Ref<Controller>::adopt(new Controller(parent, Ref<WebView>::adopt(new WebView(schemes))));
      runtime().controller = controller;
      done->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    STANDIN_UI_THREAD();
    return give<ICoreWebView2WebResourceResponse*>(
        new Response(content, status_code, reason_phrase ? reason_phrase : L"", headers ? headers : L""), response);
  }

 private:
  const DWORD m_thread = ::GetCurrentThreadId();
  const std::vector<std::string> m_schemes;
};

json read_scheme(ICoreWebView2CustomSchemeRegistration& registration) {
  BOOL secure = FALSE, authority = FALSE;
  registration.get_TreatAsSecure(&secure);
  registration.get_HasAuthorityComponent(&authority);
  json origins = json::array();
  UINT32 count = 0;
  LPWSTR* list = nullptr;
  if (SUCCEEDED(registration.GetAllowedOrigins(&count, &list)) && list) {
    for (UINT32 i = 0; i < count; ++i) {
      origins.push_back(narrow(list[i]));
      ::CoTaskMemFree(list[i]);
    }
  }
  ::CoTaskMemFree(list);
  return {{"name", take_text([&](LPWSTR* name) { return registration.get_SchemeName(name); })},
          {"treatAsSecure", secure != FALSE},
          {"hasAuthorityComponent", authority != FALSE},
          {"allowedOrigins", origins}};
}

json read_options(IUnknown* options) {
  json out = {{"additionalBrowserArguments", nullptr},
              {"language", nullptr},
              {"targetCompatibleBrowserVersion", nullptr},
              {"allowSingleSignOnUsingOSPrimaryAccount", nullptr},
              {"schemes", json::array()}};
  if (!options) return out;
  Ref<ICoreWebView2EnvironmentOptions> basic;
  if (SUCCEEDED(
          options->QueryInterface(ICoreWebView2EnvironmentOptions::kIid, reinterpret_cast<void**>(basic.put())))) {
    out["additionalBrowserArguments"] = take_text([&](LPWSTR* v) { return basic->get_AdditionalBrowserArguments(v); });
    out["language"] = take_text([&](LPWSTR* v) { return basic->get_Language(v); });
    out["targetCompatibleBrowserVersion"] =
        take_text([&](LPWSTR* v) { return basic->get_TargetCompatibleBrowserVersion(v); });
    BOOL allow = FALSE;
    if (SUCCEEDED(basic->get_AllowSingleSignOnUsingOSPrimaryAccount(&allow))) {
      out["allowSingleSignOnUsingOSPrimaryAccount"] = allow != FALSE;
    }
  }
  Ref<ICoreWebView2EnvironmentOptions4> with_schemes;
  if (SUCCEEDED(options->QueryInterface(ICoreWebView2EnvironmentOptions4::kIid,
                                        reinterpret_cast<void**>(with_schemes.put())))) {
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** list = nullptr;
    if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &list)) && list) {
      for (UINT32 i = 0; i < count; ++i) {
        // The array's reference to each registration is ours to release.
        const auto registration = Ref<ICoreWebView2CustomSchemeRegistration>::adopt(list[i]);
        if (registration) out["schemes"].push_back(read_scheme(*registration.get()));
      }
    }
    ::CoTaskMemFree(list);
  }
  return out;
}

HRESULT configured_failure() {
  const std::wstring text = environment_variable(L"MORVIK_STANDIN_FAIL");
  if (text.empty()) return S_OK;
  wchar_t* end = nullptr;
  const auto value = static_cast<HRESULT>(std::wcstoul(text.c_str(), &end, 16));
  if (*end != L'\0' || SUCCEEDED(value)) {
    complain("MORVIK_STANDIN_FAIL is no failing HRESULT, ignored: " + narrow(text));
    return S_OK;
  }
  return value;
}

// Our windows, timers and the objects handed out outlive any FreeLibrary of the loader's.
void pin_module() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_module), &module);
}

// ---- the autopilot ----

bool is_relative(std::string_view link) {
  if (link.empty() || link.front() == '#' || link.starts_with("//")) return false;
  const auto mark = link.find_first_of(":/?#");
  return mark == std::string_view::npos || link[mark] != ':';
}

// The relative src="…" and href="…" values of a page, in document order, each once.
std::vector<std::string> relative_links(std::string_view html) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const std::string_view attribute : {std::string_view("src=\""), std::string_view("href=\"")}) {
    for (auto at = html.find(attribute); at != std::string_view::npos; at = html.find(attribute, at + 1)) {
      if (at > 0 && !std::isspace(static_cast<unsigned char>(html[at - 1]))) continue;  // data-src="…" is no source
      const auto start = at + attribute.size();
      const auto end = html.find('"', start);
      if (end == std::string_view::npos) break;
      const std::string_view value = html.substr(start, end - start);
      if (is_relative(value)) found.emplace_back(at, value);
    }
  }
  std::ranges::sort(found);
  std::vector<std::string> links;
  for (auto& [at, link] : found) {
    if (std::ranges::find(links, link) == links.end()) links.push_back(std::move(link));
  }
  return links;
}

// A relative link of the page at `page`, as the page's folder (or its origin, for "/…") makes it.
std::string resolve(std::string_view page, std::string_view link) {
  link = link.substr(0, link.find('#'));
  const auto scheme_end = page.find("://");
  const std::size_t path_start =
      scheme_end == std::string_view::npos ? 0 : std::min(page.find('/', scheme_end + 3), page.size());
  std::string_view page_path = page.substr(path_start);
  page_path = page_path.substr(0, page_path.find_first_of("?#"));
  const auto slash = page_path.rfind('/');
  std::string path =
      link.starts_with('/')
          ? std::string(link)
          : (slash == std::string_view::npos ? std::string("/") : std::string(page_path.substr(0, slash + 1))) +
                std::string(link);
  const auto query_at = path.find('?');
  const std::string query = query_at == std::string::npos ? std::string() : path.substr(query_at);
  path.resize(std::min(query_at, path.size()));

  std::vector<std::string_view> segments;
  const std::string_view rest = path;
  bool folder = false;
  for (std::size_t at = 0; at <= rest.size();) {
    const auto end = std::min(rest.find('/', at), rest.size());
    const std::string_view segment = rest.substr(at, end - at);
    folder = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string out(page.substr(0, path_start));
  for (const std::string_view segment : segments) out.append("/").append(segment);
  if (segments.empty() || folder) out += '/';
  return out + query;
}

bool write_report(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".partial";
  const HANDLE file =
      ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    complain("autopilot: cannot write " + narrow(partial));
    return false;
  }
  DWORD written = 0;
  const bool wrote =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  ::CloseHandle(file);
  // A reader polling for the report never sees half of it.
  if (!wrote || !::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    complain("autopilot: cannot write " + narrow(path));
    ::DeleteFileW(partial.c_str());
    return false;
  }
  return true;
}

struct Autopilot {
  bool armed = false;
  std::wstring report;
  Ref<WebView> web_view;
  std::string page;
  json assets = json::array();
  ULONGLONG deadline = 0;
};

Autopilot& autopilot() {
  static Autopilot* const state = new Autopilot;
  return *state;
}

constexpr ULONGLONG kSettleLimitMs = 20000;
constexpr std::string_view kShown = R"({"kind":"shown"})";
constexpr std::string_view kSettingsLoad = R"({"kind":"invoke","id":1,"command":"settings_load","args":{}})";
constexpr std::string_view kClose = R"({"kind":"window","op":"close"})";

json asset_entry(const std::string& uri, const Served& served) {
  return {{"uri", uri},
          {"status", served.status},
          {"contentType", header_value(served.headers, "Content-Type")},
          {"bytes", served.body.size()}};
}

void autopilot_end(const std::string& error, const json& settle = nullptr) {
  Autopilot& pilot = autopilot();
  ::KillTimer(task_window(), kAutopilotTimer);
  json report = {{"navigated", pilot.page}, {"assets", pilot.assets}, {"settle", settle}};
  if (const Controller* controller = runtime().controller.get()) {
    RECT client{};
    ::GetClientRect(controller->parent(), &client);
    report["parentVisible"] = ::IsWindowVisible(controller->parent()) != FALSE;
    report["clientWidth"] = client.right - client.left;
    report["clientHeight"] = client.bottom - client.top;
    report["controllerBounds"] = rect_json(controller->bounds());
  }
  if (!error.empty()) {
    complain("autopilot: " + error);
    report["error"] = error;
  }
  write_report(pilot.report, dump(report, 2));
  // The page's own close button: a whole-process test ends without killing the launcher.
  if (!pilot.web_view->closed()) pilot.web_view->deliver_message(pilot.page, std::string(kClose));
  pilot.web_view = nullptr;
}

void autopilot_start() {
  Autopilot& pilot = autopilot();
  WebView& view = *pilot.web_view.get();
  pilot.page = view.source();
  if (view.closed()) return autopilot_end("the window closed before its page loaded");
  if (view.navigation_starting(pilot.page, false))
    return autopilot_end("the launcher cancelled its page " + pilot.page);
  const Served page = view.request(pilot.page);
  pilot.assets.push_back(asset_entry(pilot.page, page));
  if (!page.answered || page.status < 200 || page.status > 299) {
    return autopilot_end(pilot.page + " was not served (status " + std::to_string(page.status) +
                         (page.skipped.empty() ? "" : ", " + page.skipped) + ")");
  }
  for (const std::string& link : relative_links(page.body)) {
    const std::string uri = resolve(pilot.page, link);
    pilot.assets.push_back(asset_entry(uri, view.request(uri)));
    if (view.closed()) return autopilot_end("the window closed while its page loaded");
  }
  if (!view.deliver_message(pilot.page, std::string(kShown)) ||
      !view.deliver_message(pilot.page, std::string(kSettingsLoad))) {
    return autopilot_end("the page could not post its messages");
  }
  pilot.deadline = ::GetTickCount64() + kSettleLimitMs;
  ::SetTimer(task_window(), kAutopilotTimer, 50, nullptr);
}

void autopilot_tick() {
  Autopilot& pilot = autopilot();
  if (!pilot.web_view) return;
  for (const std::string& text : pilot.web_view->posted()) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.contains("kind") && message["kind"] == "settle" && message.contains("id") &&
        message["id"] == 1) {
      return autopilot_end({}, message);
    }
  }
  if (pilot.web_view->closed()) return autopilot_end("the window closed before settings_load was answered");
  if (::GetTickCount64() > pilot.deadline) return autopilot_end("settings_load had no answer within 20 s");
}

void autopilot_arm(WebView* web_view) {
  Autopilot& pilot = autopilot();
  if (pilot.armed) return;
  pilot.report = environment_variable(L"MORVIK_STANDIN_AUTOPILOT");
  if (pilot.report.empty()) return;
  pilot.armed = true;
  pilot.web_view = Ref<WebView>::share(web_view);
  // The page loads once Navigate has returned, as a real one does.
  post_task(autopilot_start);
}

// ---- the driver's side ----

WebView* open_web_view(const char* entry) {
  const Controller* controller = runtime().controller.get();
  if (!controller || controller->closed()) {
    complain(std::string(entry) + ": no open web view");
    return nullptr;
  }
  WebView* web_view = controller->web_view();
  return off_thread(web_view->thread(), entry) ? nullptr : web_view;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type, LPCWSTR user_data_folder,
                                                IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  pin_module();
  Runtime& state = runtime();
  state.controller = nullptr;
  state.launch = read_options(options);
  state.launch["checkRunningInstance"] = check_running_instance;
  state.launch["runtimeType"] = runtime_type;
  state.launch["userDataFolder"] = user_data_folder ? json(narrow(user_data_folder)) : json();
  std::vector<std::string> schemes;
  for (const json& scheme : state.launch["schemes"]) {
    if (scheme["name"].is_string()) schemes.push_back(scheme["name"].get<std::string>());
  }
  post_task([failure = configured_failure(), schemes = std::move(schemes),
             done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler)] {
    if (FAILED(failure)) {
      done->Invoke(failure, nullptr);
      return;
    }
    const auto environment = Ref<Environment>::adopt(new Environment(schemes));
    done->Invoke(S_OK, environment.get());
  });
  return S_OK;
}
static_assert(std::is_same_v<decltype(&CreateWebViewEnvironmentWithOptionsInternal),
                             morvik::webview2::CreateEnvironmentInternal>);

// What the loader asks before it would unload us: never (see pin_module).
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_FALSE; }

extern "C" {

int standin_ready(void) {
  const Controller* controller = runtime().controller.get();
  return controller && controller->web_view()->navigated() ? 1 : 0;
}

char* standin_state(void) {
  json state = runtime().launch;
  if (const Controller* controller = runtime().controller.get()) {
    state.update(controller->state());
    state.update(controller->web_view()->state());
  }
  return give_utf8(dump(state));
}

int standin_navigate(const char* uri, int user_initiated) {
  WebView* web_view = open_web_view(__func__);
  return web_view ? web_view->navigation_starting(utf8_arg(uri), user_initiated != 0) : -1;
}

int standin_new_window(const char* uri) {
  WebView* web_view = open_web_view(__func__);
  return web_view ? web_view->new_window(utf8_arg(uri)) : -1;
}

void standin_post_message(const char* source, const char* text) {
  if (WebView* web_view = open_web_view(__func__)) web_view->deliver_message(utf8_arg(source), utf8_arg(text));
}

int standin_permission(const char* uri, int kind) {
  WebView* web_view = open_web_view(__func__);
  return web_view ? web_view->permission(utf8_arg(uri), kind) : -1;
}

char* standin_request(const char* uri) {
  WebView* web_view = open_web_view(__func__);
  if (!web_view) return give_utf8(R"({"answered":false,"skipped":"no open web view"})");
  const Served served = web_view->request(utf8_arg(uri));
  json out = {{"answered", served.answered},
              {"status", served.status},
              {"reason", served.reason},
              {"headers", served.headers},
              {"body", base64(served.body)}};
  if (!served.skipped.empty()) out["skipped"] = served.skipped;
  return give_utf8(dump(out));
}

void standin_process_failed(int kind) {
  if (WebView* web_view = open_web_view(__func__)) web_view->process_failed(kind);
}

}  // extern "C"
