#include "platform/http_client.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_exchange.hpp"
#include "platform/http_redirects.hpp"
#include "platform/url.hpp"

// The session runs in WinHTTP's asynchronous mode, and perform() waits for each step itself. Only
// so can a stop request or the deadline end a step that is waiting for bytes: the waiting thread
// closes the request handle it owns, and no other thread ever hands a closed handle back to
// WinHTTP. What the callback writes (results, the read buffer) lives in a shared Exchange that
// WinHTTP keeps alive until it reports the handle closed, so an abandoned step may still finish
// into valid memory after perform() has returned.

namespace morvik {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetDeleter>;

// English whatever the system's language, like the Linux build's texts; winhttp.dll's own message
// table follows the display language.
std::string winhttp_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "Operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "Internal WinHTTP error";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL's scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve the host name";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The request was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection to the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's answer is not valid HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The TLS connection could not be made safe";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server's certificate is not from a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "The server's certificate revocation could not be checked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS error";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "The server asked for a client certificate";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "A header is missing from the answer";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return "Internal WinHTTP state error";
    case ERROR_WINHTTP_RESEND_REQUEST: return "The request would have to be sent again";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR: return "The proxy settings could not be read";
    case ERROR_WINHTTP_AUTODETECTION_FAILED: return "The proxy could not be detected";
    case ERROR_NOT_ENOUGH_MEMORY: return "Out of memory";
    case ERROR_INVALID_PARAMETER: return "Invalid parameter";
    default: return "WinHTTP error";
  }
}

std::string failure_text(std::string_view what, DWORD code) {
  return std::string(what) + ": " + winhttp_error_text(code) + " (" + std::to_string(code) + ")";
}

// What WinHTTP reported about a failed TLS handshake, before its bare "secure failure".
std::string secure_failure_text(DWORD flags) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
    return winhttp_error_text(ERROR_WINHTTP_SECURE_INVALID_CA);
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
    return winhttp_error_text(ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
    return winhttp_error_text(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
    return winhttp_error_text(ERROR_WINHTTP_SECURE_CERT_REVOKED);
  }
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) != 0) {
    return winhttp_error_text(ERROR_WINHTTP_SECURE_INVALID_CERT);
  }
  return winhttp_error_text(ERROR_WINHTTP_SECURE_FAILURE);
}

std::string address_text(const SOCKADDR_STORAGE& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr) return text.data();
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr) return text.data();
  }
  return {};
}

// The certificates of config.ca_file, trusted in place of the system's: a chain is good only when
// it ends at one of them.
class TrustedRoots {
 public:
  explicit TrustedRoots(const std::string& file) {
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
    if (!in) {
      m_error = "cannot read the certificates in " + file;
      return;
    }
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m_store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (m_store == nullptr) {
      m_error = "cannot make a certificate store";
      return;
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
      const std::size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      const std::string block = pem.substr(at, end + kEnd.size() - at);
      DWORD size = 0;
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
        continue;
      }
      std::vector<BYTE> der(size);
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr)) {
        continue;
      }
      if (CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                           nullptr)) {
        ++added;
      }
    }
    if (added == 0) {
      m_error = "no certificate could be read from " + file;
      return;
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = m_store;
    if (!CertCreateCertificateChainEngine(&config, &m_engine)) {
      m_engine = nullptr;
      m_error = "cannot set up the certificate check";
    }
  }
  ~TrustedRoots() {
    if (m_engine != nullptr) CertFreeCertificateChainEngine(m_engine);
    if (m_store != nullptr) CertCloseStore(m_store, 0);
  }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  [[nodiscard]] const std::string& error() const { return m_error; }

  // Why the server behind `request` may not be trusted, or nothing when it may.
  [[nodiscard]] std::optional<std::string> refusal(HINTERNET request, const std::wstring& host) const {
    if (!m_error.empty()) return m_error;
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr) {
      return std::string("cannot read the server's certificate");
    }
    const std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(
        certificate, &CertFreeCertificateContext);
    std::array<LPSTR, 1> usages = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages.data();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(m_engine, certificate, nullptr, certificate->hCertStore, &chain_para, 0, nullptr,
                                 &chain)) {
      return std::string("the server's certificate chain cannot be built");
    }
    const std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned_chain(
        chain, &CertFreeCertificateChain);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) || status.dwError != 0) {
      return std::string("the server's certificate is not one of the trusted certificates or not for ") + narrow(host);
    }
    // The anchor itself must be ours; an engine that quietly fell back on the system's roots
    // must not make a public certificate pass.
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return std::string("empty certificate chain");
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    const PCCERT_CONTEXT anchor = simple.rgpElement[simple.cElement - 1]->pCertContext;
    const PCCERT_CONTEXT found =
        CertFindCertificateInStore(m_store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, anchor, nullptr);
    if (found == nullptr) return std::string("the server's certificate is not one of the trusted certificates");
    CertFreeCertificateContext(found);
    return std::nullopt;
  }

 private:
  HCERTSTORE m_store = nullptr;
  HCERTCHAINENGINE m_engine = nullptr;
  std::string m_error;
};

// One request handle and what WinHTTP's callback reports about it.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange() : done(CreateEventW(nullptr, FALSE, FALSE, nullptr)), stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Exchange() {
    if (done != nullptr) CloseHandle(done);
    if (stop != nullptr) CloseHandle(stop);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whoever claims the handle first closes it, once; after the claim nobody passes it to WinHTTP.
  // A step given up (stop, deadline) may still be waiting for the peer, and some WinHTTP builds
  // (Wine's) finish that wait inside WinHttpCloseHandle: such a handle is closed on a thread of its
  // own, so the caller is free at once.
  // Closes the request, and after it `connection` when given (its parent, which Wine's WinHTTP
  // also holds until a pending operation of the request has ended).
  void close(bool abandoned, HINTERNET connection = nullptr) {
    HINTERNET handle = nullptr;
    {
      const std::lock_guard lock(mutex);
      if (!claimed) handle = request;
      claimed = true;
    }
    if (handle == nullptr && connection == nullptr) return;
    const auto close_both = [handle, connection] {
      if (handle != nullptr) WinHttpCloseHandle(handle);
      if (connection != nullptr) WinHttpCloseHandle(connection);
    };
    if (abandoned) {
      try {
        std::thread(close_both).detach();
        return;
      } catch (const std::system_error&) {
        // No thread to spare: close them here and wait.
      }
    }
    close_both();
  }

  void finish(DWORD error_code, DWORD count) {
    {
      const std::lock_guard lock(mutex);
      error = error_code;
      amount = count;
      completed = true;
    }
    SetEvent(done);
  }

  // Called by WinHTTP once the connection stands (TLS included) and before the first request byte
  // goes out: the last moment to keep a refused peer from hearing anything.
  void check_peer(HINTERNET handle) {
    const auto keep = shared_from_this();
    std::optional<std::string> why;
    {
      const std::lock_guard lock(mutex);
      if (claimed) return;
      why = peer_refusal(handle);
      if (!why) return;
      refusal = std::move(why);
      claimed = true;
    }
    // As Microsoft advises for certificate checks: closing the handle inside this callback keeps
    // the request from being sent.
    WinHttpCloseHandle(handle);
    finish(ERROR_WINHTTP_OPERATION_CANCELLED, 0);
  }

  [[nodiscard]] std::optional<std::string> peer_refusal(HINTERNET handle) const {
    if (loopback == LoopbackAccess::refused) {
      WINHTTP_CONNECTION_INFO info{};
      info.cbSize = sizeof info;
      DWORD size = sizeof info;
      // An address that cannot be read cannot be shown to be elsewhere.
      if (!WinHttpQueryOption(handle, WINHTTP_OPTION_CONNECTION_INFO, &info, &size) ||
          is_loopback_address(address_text(info.RemoteAddress))) {
        return std::string(kLoopbackRefusedText);
      }
    }
    if (roots != nullptr) return roots->refusal(handle, host);
    return std::nullopt;
  }

  std::mutex mutex;
  HINTERNET request = nullptr;
  bool claimed = false;
  bool completed = false;
  DWORD error = 0;
  DWORD amount = 0;
  DWORD secure_flags = 0;
  std::optional<std::string> refusal;
  std::shared_ptr<Exchange> held_by_winhttp;  // released when WinHTTP reports the handle closed

  HANDLE done;
  HANDLE stop;

  // Fixed before the request starts.
  LoopbackAccess loopback = LoopbackAccess::allowed;
  const TrustedRoots* roots = nullptr;  // only for https with config.ca_file
  std::wstring host;
  std::wstring headers;
  std::string body;
  std::vector<char> buffer;
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;  // the session's and connections' own handles
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      const auto last = std::move(exchange->held_by_winhttp);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      exchange->check_peer(handle);
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      const std::lock_guard lock(exchange->mutex);
      if (info != nullptr) exchange->secure_flags = *static_cast<const DWORD*>(info);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->finish(0, 0);
      return;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->finish(0, info != nullptr ? *static_cast<const DWORD*>(info) : 0);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->finish(0, length);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->finish(info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                                       : ERROR_WINHTTP_INTERNAL_ERROR,
                       0);
      return;
    default:
      return;
  }
}

constexpr DWORD kCallbackFlags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

// curl's reckoning: a transfer that moved fewer than `bytes` per second over a whole window.
class SpeedWatch {
 public:
  SpeedWatch(std::uint64_t bytes_per_second, std::chrono::seconds window)
      : m_bytes_per_second(bytes_per_second), m_window(window), m_start(std::chrono::steady_clock::now()) {}

  void add(std::uint64_t bytes) { m_bytes += bytes; }
  [[nodiscard]] std::chrono::steady_clock::time_point window_end() const { return m_start + m_window; }
  // Closes a window that has run out: true when it was too slow.
  bool too_slow(std::chrono::steady_clock::time_point now) {
    if (m_bytes_per_second == 0 || m_window.count() <= 0 || now < window_end()) return false;
    const bool slow = m_bytes < m_bytes_per_second * static_cast<std::uint64_t>(m_window.count());
    m_start = now;
    m_bytes = 0;
    return slow;
  }
  [[nodiscard]] std::string text() const {
    return "Operation too slow. Less than " + std::to_string(m_bytes_per_second) + " bytes/sec transferred the last " +
           std::to_string(m_window.count()) + " seconds";
  }

 private:
  std::uint64_t m_bytes_per_second;
  std::chrono::seconds m_window;
  std::chrono::steady_clock::time_point m_start;
  std::uint64_t m_bytes = 0;
};

// "Location" read against the URL it came from, as browsers and curl do.
std::string resolve_location(const std::string& base, const std::string& location) {
  std::size_t scheme_end = 0;
  while (scheme_end < location.size() &&
         (std::isalnum(static_cast<unsigned char>(location[scheme_end])) != 0 || location[scheme_end] == '+' ||
          location[scheme_end] == '-' || location[scheme_end] == '.')) {
    ++scheme_end;
  }
  if (scheme_end > 0 && scheme_end < location.size() && location[scheme_end] == ':') return location;
  const std::size_t authority = base.find("://");
  if (authority == std::string::npos) return location;
  if (location.starts_with("//")) return base.substr(0, authority + 1) + location;
  const std::size_t path_start = std::min(base.find_first_of("/?#", authority + 3), base.size());
  const std::string origin = base.substr(0, path_start);
  const std::string without_fragment = base.substr(0, base.find('#'));
  if (location.empty()) return without_fragment;
  if (location.front() == '/') return origin + location;
  if (location.front() == '#') return without_fragment + location;
  const std::string path_and_query = without_fragment.substr(path_start);
  const std::string path = path_and_query.substr(0, path_and_query.find('?'));
  if (location.front() == '?') return origin + (path.empty() ? "/" : path) + location;
  const std::size_t slash = path.rfind('/');
  return origin + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + location;
}

std::optional<std::string> base64(std::string_view bytes) {
  DWORD size = 0;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) return std::nullopt;
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) return std::nullopt;
  out.resize(size);
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& header) {
    return std::ranges::equal(header.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  });
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

void set_dword(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof value);
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientConfig config) : m_config(std::move(config)) {
    const std::wstring agent = widen(m_config.user_agent);
    // Automatic proxy (Windows 8.1 on) follows the system's settings, PAC scripts included.
    m_session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!m_session) {
      m_session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (!m_session) {
      m_session_error = failure_text("cannot start WinHTTP", GetLastError());
      return;
    }
    if (WinHttpSetStatusCallback(m_session.get(), &on_status, kCallbackFlags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      m_session_error = failure_text("cannot start WinHTTP", GetLastError());
      m_session.reset();
      return;
    }
    set_dword(m_session.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    if (!m_config.ca_file.empty()) m_roots = std::make_unique<TrustedRoots>(m_config.ca_file);
  }

  std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) override {
    return perform_following_redirects(request, m_config, [this](const HttpRequest& hop, const UrlParts& origin,
                                                                std::chrono::steady_clock::time_point deadline) {
      return perform_once(hop, origin, deadline);
    });
  }

 private:
  using Hop = HttpHop;
  enum class Waited { done, stopped, timed_out, too_slow };

  // Waits for the step just started; the handle is closed here when the step is given up.
  static Waited wait(Exchange& x, std::chrono::steady_clock::time_point deadline, SpeedWatch& speed) {
    const std::array<HANDLE, 2> events = {x.done, x.stop};
    while (true) {
      // The clocks first: a peer that answers every step in time, only too slowly (a byte a
      // second), must still end the exchange when its window closes.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Waited::timed_out;
      if (speed.too_slow(now)) return Waited::too_slow;
      {
        const std::lock_guard lock(x.mutex);
        if (x.completed) return Waited::done;
      }
      const auto until = std::min(deadline, speed.window_end());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                              static_cast<DWORD>(std::clamp<long long>(left, 1, 24LL * 3600 * 1000)));
      if (rc == WAIT_OBJECT_0 + 1) return Waited::stopped;
    }
  }

  std::expected<Hop, HttpFailure> perform_once(const HttpRequest& request, const UrlParts& url,
                                               std::chrono::steady_clock::time_point deadline) {
    if (!m_session) return std::unexpected(no_response(m_session_error));
    if (url.scheme != "http" && url.scheme != "https") {
      return std::unexpected(no_response("Protocol \"" + url.scheme + "\" not supported"));
    }
    const bool secure = url.scheme == "https";
    if (secure && m_roots && !m_roots->error().empty()) return std::unexpected(no_response(m_roots->error()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(no_response(std::string(kTimedOutText)));
    if (request.stop.stop_requested()) return std::unexpected(no_response("the request was stopped"));

    auto x = std::make_shared<Exchange>();
    if (x->done == nullptr || x->stop == nullptr) return std::unexpected(no_response("cannot make an event"));
    x->loopback = request.loopback;
    x->roots = secure ? m_roots.get() : nullptr;
    x->host = widen(url.host);

    // What follows the authority, up to the fragment: the URL is normalised, so this is plain ASCII.
    const std::size_t authority = url.url.find("://") + 3;
    const std::size_t path_start = std::min(url.url.find_first_of("/?#", authority), url.url.size());
    std::string object = url.url.substr(path_start, url.url.find('#', path_start) - path_start);
    if (object.empty() || object.front() != '/') object.insert(0, "/");

    if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
    std::string header_text;
    for (const auto& [name, value] : request.headers) header_text += name + ": " + value + "\r\n";
    const bool sends_body = request.body.has_value() || request.method == "POST";
    // The form type curl gives a body whose sender named none, so servers read both builds alike.
    if (sends_body && !has_header(request.headers, "Content-Type")) {
      header_text += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    if (url.user_info && !has_header(request.headers, "Authorization")) {
      const std::string userinfo = url.url.substr(authority, url.url.find('@', authority) - authority);
      const std::size_t colon = userinfo.find(':');
      const std::string credentials = percent_decoded(userinfo.substr(0, colon)) + ":" +
                                      (colon == std::string::npos ? "" : percent_decoded(userinfo.substr(colon + 1)));
      if (const auto encoded = base64(credentials)) header_text += "Authorization: Basic " + *encoded + "\r\n";
    }
    x->headers = widen(header_text);
    x->body = request.body.value_or("");
    // Streamed bodies are files: larger reads mean fewer calls into the writer per megabyte.
    x->buffer.resize(request.on_body ? 512 * 1024 : 64 * 1024);

    const bool ipv6 = url.host.find(':') != std::string::npos;
    const std::wstring server = ipv6 ? L"[" + x->host + L"]" : x->host;
    InternetHandle connection(WinHttpConnect(m_session.get(), server.c_str(),
                                             static_cast<INTERNET_PORT>(std::stoi(url.port)), 0));
    if (!connection) return std::unexpected(no_response(failure_text("cannot connect", GetLastError())));
    const std::wstring method = widen(request.method);
    const std::wstring path = widen(object);
    std::array<LPCWSTR, 2> accept = {L"*/*", nullptr};
    // The path is sent as parse_url wrote it; WinHTTP's own escaping would make it another one.
    const DWORD open_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                             (secure ? WINHTTP_FLAG_SECURE : 0);
    HINTERNET handle = WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, accept.data(), open_flags);
    if (handle == nullptr) return std::unexpected(no_response(failure_text("cannot start the request", GetLastError())));
    x->request = handle;
    x->held_by_winhttp = x;
    auto* context = x.get();
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      const DWORD code = GetLastError();
      x->held_by_winhttp.reset();
      x->close(false);
      return std::unexpected(no_response(failure_text("cannot start the request", code)));
    }
    // An exchange given up mid-step (stop, deadline, a slow peer) closes its handles on a thread of
    // their own: closing them waits, under Wine, for the step that is still pending.
    struct CloseOnExit {
      Exchange& x;
      InternetHandle& connection;
      bool abandoned = false;
      ~CloseOnExit() { x.close(abandoned, connection.release()); }
    } close_on_exit{*x, connection};
    const std::stop_callback on_stop(request.stop, [x] { SetEvent(x->stop); });

    // Redirects are followed in perform(), each one past the guard; cookies are none of ours to
    // keep (the Linux build keeps none either); and the user's Windows logon goes to no server.
    set_dword(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES);
    set_dword(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    set_dword(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
    // Windows 8.1 on; elsewhere the answer comes uncompressed, which is only slower. Streamed
    // bodies are files that are compressed already.
    if (!request.on_body) {
      set_dword(handle, WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE);
    }
    // The handshake may meet a root the system does not know; check_peer then decides against the
    // configured certificates alone, before anything is sent.
    if (x->roots != nullptr) set_dword(handle, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    const int step_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    WinHttpSetTimeouts(handle, step_ms, step_ms, step_ms, step_ms);

    SpeedWatch speed(request.low_speed_bytes, request.low_speed_window);
    long status = 0;
    // Fails the exchange: only a broken successful body counts as an answer being read.
    const auto fail = [&](std::string message) {
      return std::unexpected(failure_after_status(status, m_config.follow_redirects, std::move(message)));
    };
    // Starts a step (the call returned `started`) and waits for its end; an error text when it failed.
    const auto step = [&](BOOL started, std::string_view what) -> std::optional<std::string> {
      if (!started) return failure_text(what, GetLastError());
      const Waited waited = wait(*x, deadline, speed);
      close_on_exit.abandoned = waited != Waited::done;
      switch (waited) {
        case Waited::stopped: return std::string("the request was stopped");
        case Waited::timed_out:
          return "Operation timed out after " + std::to_string(request.timeout.count()) + " milliseconds";
        case Waited::too_slow: return speed.text();
        case Waited::done: break;
      }
      const std::lock_guard lock(x->mutex);
      if (x->refusal) return *x->refusal;
      if (x->error == ERROR_WINHTTP_SECURE_FAILURE && x->secure_flags != 0) {
        return std::string(what) + ": " + secure_failure_text(x->secure_flags);
      }
      if (x->error != 0) return failure_text(what, x->error);
      return std::nullopt;
    };
    const auto begin = [&] {
      const std::lock_guard lock(x->mutex);
      x->completed = false;
      x->error = 0;
      x->amount = 0;
    };

    begin();
    void* body_data = x->body.empty() ? WINHTTP_NO_REQUEST_DATA : x->body.data();
    const auto body_size = static_cast<DWORD>(x->body.size());
    if (auto error = step(WinHttpSendRequest(handle, x->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x->headers.c_str(),
                                             static_cast<DWORD>(-1L), body_data, body_size, body_size,
                                             reinterpret_cast<DWORD_PTR>(context)),
                          "cannot send the request")) {
      return fail(std::move(*error));
    }
    begin();
    if (auto error = step(WinHttpReceiveResponse(handle, nullptr), "no answer")) return fail(std::move(*error));

    DWORD code = 0;
    DWORD code_size = sizeof code;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(failure_text("the answer has no status", GetLastError()));
    }
    status = static_cast<long>(code);
    HttpResponse response;
    response.status = status;
    if (const auto length = query_header(handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
      const std::string text = narrow(*length);
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end == text.data() + text.size()) response.content_length = value;
    }
    // Refused at once when the announced length is already too much.
    if (request.max_body_bytes && response.content_length && *response.content_length > *request.max_body_bytes) {
      return fail(too_large_text(request));
    }
    std::string next;
    if (is_redirect_status(status)) {
      if (const auto location = query_header(handle, WINHTTP_QUERY_LOCATION)) next = resolve_location(url.url, narrow(*location));
    }

    const bool dropped = m_config.follow_redirects && is_redirect_status(status);  // a hop, never the answer
    BodyIntake intake(request, m_config.follow_redirects);
    while (true) {
      begin();
      if (auto error = step(WinHttpQueryDataAvailable(handle, nullptr), "reading the answer failed")) {
        return fail(std::move(*error));
      }
      DWORD available = 0;
      {
        const std::lock_guard lock(x->mutex);
        available = x->amount;
      }
      if (available == 0) break;
      begin();
      const auto want = static_cast<DWORD>(std::min<std::size_t>(available, x->buffer.size()));
      if (auto error = step(WinHttpReadData(handle, x->buffer.data(), want, nullptr), "reading the answer failed")) {
        return fail(std::move(*error));
      }
      DWORD read = 0;
      {
        const std::lock_guard lock(x->mutex);
        read = x->amount;
      }
      if (read == 0) break;
      speed.add(read);
      BodyIntake::Verdict verdict = BodyIntake::Verdict::go_on;
      try {
        verdict = intake.take(std::string_view(x->buffer.data(), read), status, response.content_length);
      } catch (...) {
        return fail(exception_text(std::current_exception()));
      }
      if (verdict == BodyIntake::Verdict::too_large) return fail(too_large_text(request));
      if (verdict == BodyIntake::Verdict::receiver_stopped) return fail("the receiver stopped the transfer");
    }
    response.body = std::move(intake.body());
    const std::uint64_t body_bytes = intake.counted();
    // WinHTTP ends the body quietly when the connection closes early; an answer shorter than its
    // announced length is a broken transfer, not a whole one. (Decompressed bodies are counted
    // after decompression, so their length cannot be compared.)
    const bool bodiless = status < 200 || status == 204 || status == 304;  // their length is the resource's
    if (!dropped && !bodiless && request.method != "HEAD" && response.content_length && body_bytes < *response.content_length &&
        !query_header(handle, WINHTTP_QUERY_CONTENT_ENCODING)) {
      return fail("the connection closed after " + std::to_string(body_bytes) + " of " +
                  std::to_string(*response.content_length) + " bytes");
    }
    return Hop{std::move(response), std::move(next)};
  }

  HttpClientConfig m_config;
  InternetHandle m_session;
  std::string m_session_error;
  std::unique_ptr<TrustedRoots> m_roots;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientConfig config) {
  return std::make_unique<WinHttpClient>(std::move(config));
}

}  // namespace morvik
