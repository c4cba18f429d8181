#include "platform/curl_http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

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

struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  bool following = false;  // 3xx bodies are dropped while redirects are being followed
  HttpResponse response;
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

bool is_redirect(long status) { return status >= 300 && status <= 399; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const long status = response_code(t.handle);
  if (t.following && is_redirect(status)) return bytes;
  if (t.request->on_body) {
    if (status < 200 || status > 299) return bytes;
    // A zero return makes curl abort the transfer with a write error.
    return t.request->on_body(std::string_view(data, bytes), content_length(t.handle)) ? bytes : 0;
  }
  t.response.body.append(data, bytes);
  return bytes;
}

// Connections, DNS answers and TLS sessions are shared between the client's requests, so the
// page's regular polls reuse one connection instead of a fresh TLS handshake each time.
class CurlShare {
 public:
  CurlShare() {
    global_init_once();
    m_share = curl_share_init();
    if (m_share == nullptr) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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
    std::string url = request.url;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    for (int hop = 0;; ++hop) {
      auto outcome = perform_once(request, url, deadline);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      auto& [response, next_url] = *outcome;
      if (!m_config.follow_redirects || !is_redirect(response.status) || next_url.empty()) {
        return std::move(response);
      }
      if (hop >= m_config.max_redirects) {
        return std::unexpected(HttpFailure{HttpFailure::Stage::no_response, 0,
                                           "Maximum (" + std::to_string(m_config.max_redirects) +
                                               ") redirects followed"});
      }
      if (m_config.redirect_guard) {
        if (auto allowed = m_config.redirect_guard(next_url); !allowed) {
          return std::unexpected(HttpFailure{HttpFailure::Stage::no_response, 0, std::move(allowed.error())});
        }
      }
      url = std::move(next_url);
    }
  }

 private:
  using Hop = std::pair<HttpResponse, std::string>;

  std::expected<Hop, HttpFailure> perform_once(const HttpRequest& request, const std::string& url,
                                               std::chrono::steady_clock::time_point deadline) {
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected(HttpFailure{HttpFailure::Stage::no_response, 0, "curl_easy_init failed"});
    CURL* h = handle.get();

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(HttpFailure{HttpFailure::Stage::no_response, 0, "Operation timed out"});
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) {
        return std::unexpected(HttpFailure{HttpFailure::Stage::no_response, 0, "out of memory"});
      }
      (void)headers.release();
      headers.reset(grown);
    }

    Transfer transfer{h, &request, m_config.follow_redirects, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};

    if (m_share.get() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, m_share.get());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_config.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, each one checked
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (!request.on_body) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }

    const CURLcode rc = curl_easy_perform(h);
    const long status = response_code(h);
    if (rc != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
      const bool got_status = status != 0 && !(transfer.following && is_redirect(status));
      return std::unexpected(HttpFailure{got_status ? HttpFailure::Stage::body : HttpFailure::Stage::no_response,
                                         status, std::move(message)});
    }

    transfer.response.status = status;
    transfer.response.content_length = content_length(h);
    std::string next;
    if (is_redirect(status)) {
      char* redirect = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) next = redirect;
    }
    return Hop{std::move(transfer.response), std::move(next)};
  }

  HttpClientConfig m_config;
  CurlShare m_share;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(HttpClientConfig config) {
  return std::make_unique<CurlHttpClient>(std::move(config));
}

}  // namespace morvik
