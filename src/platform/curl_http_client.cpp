#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/http_exchange.hpp"
#include "platform/http_redirects.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long response_code(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::uint64_t> content_length(CURL* handle) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    return static_cast<std::uint64_t>(length);
  }
  return std::nullopt;
}

struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  bool following = false;  // 3xx bodies are dropped while redirects are being followed
  BodyIntake intake;
  std::exception_ptr fault;  // raised by our side of the callback; it must not cross libcurl's frames
  bool too_large = false;
  bool loopback_refused = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    // A zero return makes curl abort the transfer with a write error.
    switch (t.intake.take(std::string_view(data, bytes), response_code(t.handle), content_length(t.handle))) {
      case BodyIntake::Verdict::go_on: return bytes;
      case BodyIntake::Verdict::too_large: t.too_large = true; return 0;
      case BodyIntake::Verdict::receiver_stopped: return 0;
    }
    return 0;
  } catch (...) {
    t.fault = std::current_exception();
    return 0;
  }
}

// libcurl asks this about once a second while a transfer stalls, and after every chunk.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.request->stop.stop_requested() ? 1 : 0;  // non-zero aborts with "callback aborted"
}

// Runs once the connection stands, before the request is sent: the place to refuse an address
// that a name, a numeric form or a redirect turned into this machine's own.
int on_connected(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/, int /*local_port*/) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->loopback == LoopbackAccess::refused && is_loopback_address(primary_ip)) {
    t.loopback_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// DNS answers and TLS sessions are shared between the client's requests, so the page's regular
// polls resume TLS sessions instead of full handshakes. (libcurl does not support sharing the
// connection cache between threads running transfers at once, so that stays per request.)
class CurlShare {
 public:
  CurlShare() {
    global_init_once();
    m_share = curl_share_init();
    if (m_share == nullptr) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (m_share != nullptr) curl_share_cleanup(m_share);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  [[nodiscard]] CURLSH* get() const { return m_share; }

 private:
  static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<CurlShare*>(user)->m_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->m_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* m_share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientConfig config) : m_config(std::move(config)) {}

  std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) override {
    return perform_following_redirects(request, m_config, [this](const HttpRequest& hop, const UrlParts&, std::chrono::steady_clock::time_point deadline) {
      return perform_once(hop, deadline);
    });
  }

 private:
  using Hop = HttpHop;

  std::expected<Hop, HttpFailure> perform_once(const HttpRequest& request,
                                               std::chrono::steady_clock::time_point deadline) {
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected(no_response("curl_easy_init failed"));
    CURL* h = handle.get();

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(no_response(std::string(kTimedOutText)));

    if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return std::unexpected(no_response("out of memory"));
      (void)headers.release();  // curl_slist_append extended the same list
      headers.reset(grown);
    }

    Transfer transfer{.handle = h,
                      .request = &request,
                      .following = m_config.follow_redirects,
                      .intake = BodyIntake(request, m_config.follow_redirects),
                      .fault = nullptr,
                      .too_large = false,
                      .loopback_refused = false};
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    if (m_share.get() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, m_share.get());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_config.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed in perform(), each one checked
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_config.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_config.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
    if (request.max_body_bytes) {
      // Refused at once when the announced length is already too much.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    }
    if (request.stop.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (!request.on_body) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Streamed bodies are files: larger reads mean fewer calls into the writer per megabyte.
    if (request.on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST") {
      // Always give a POST its body, even an empty one: otherwise libcurl reads standard input.
      const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }

    const CURLcode rc = curl_easy_perform(h);
    const long status = response_code(h);
    if (rc != CURLE_OK) {
      std::string message = transfer.fault              ? exception_text(transfer.fault)
                            : transfer.loopback_refused ? std::string(kLoopbackRefusedText)
                            : transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED ? too_large_text(request)
                            : error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                      : std::string(curl_easy_strerror(rc));
      return std::unexpected(failure_after_status(status, transfer.following, std::move(message)));
    }

    HttpResponse response{
        .status = status, .body = std::move(transfer.intake.body()), .content_length = content_length(h)};
    std::string next;
    if (is_redirect_status(status)) {
      char* redirect = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) next = redirect;
    }
    return Hop{std::move(response), std::move(next)};
  }

  HttpClientConfig m_config;
  CurlShare m_share;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientConfig config) {
  return std::make_unique<CurlHttpClient>(std::move(config));
}

}  // namespace morvik
