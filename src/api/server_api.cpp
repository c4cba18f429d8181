#include "api/server_api.hpp"

#include "common/disk_space.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>
#include <system_error>

#include "api/community.hpp"
#include "app/settings_store.hpp"
#include "platform/environment.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

std::string status_text(long status) { return std::to_string(status); }

// Gives nothing for a missing server, a value that is not an object, or an id that is not a
// string, so callers need no checks of their own.
std::optional<std::string> string_id(const std::optional<nlohmann::json>& server) {
  if (!server || !server->is_object()) return std::nullopt;
  const auto id = server->find("id");
  if (id == server->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::expected<nlohmann::json, std::string> parse_json(const std::string& body) { return parse_json_bounded(body); }

// The dot in ".localhost" matters: it admits "app.localhost" but not "notlocalhost".
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || is_loopback_address(host);
}

// JSON replies are small; anything past this is refused before it fills the memory.
constexpr std::uint64_t kMaxJsonReplyBytes = 16ull * 1024 * 1024;
// Progress reaches the page at most this often (and once more at the end).
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// One decimal, rounded, always with a full stop whatever the process locale says.
std::string megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1048576;
  // Counts tenths of a MiB, splitting off whole MiB first so that the multiplication by ten cannot
  // overflow. Adding half a MiB rounds: 1572864 bytes give 10 + 5 = 15, shown as "1.5", and
  // 1048575 bytes give 10, shown as "1.0".
  const std::uint64_t tenths = bytes / kMiB * 10 + ((bytes % kMiB) * 10 + kMiB / 2) / kMiB;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string api_base_url(const Environment& env) {
  auto value = env.get("API_URL");
  std::string base = value && is_valid_utf8(*value) ? *value : std::string(kDefaultApiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The path is appended as it stands and must bring its own leading slash, since the base has lost
// its trailing ones.
std::string api_url(const Environment& env, std::string_view path) { return api_base_url(env) + std::string(path); }

std::optional<std::string> selected_server_id(SettingsStore& settings) {
  auto active = string_id(settings.active_server());
  const auto first = string_id(settings.first_server());
  // Both ids must be known. With "a" cached first, an active "b" selects "b", while an active "a"
  // selects nothing.
  if (active && first && *active != *first) return active;
  return std::nullopt;
}

std::string server_query(SettingsStore& settings, std::optional<std::string_view> runtime) {
  std::string query;
  if (const auto selected = selected_server_id(settings)) query = "?server=" + form_url_encode(*selected);
  if (runtime) {
    // The separator depends on whether a server was added: "?server=b&runtime=x" or just
    // "?runtime=x".
    query += query.empty() ? "?" : "&";
    query += "runtime=" + form_url_encode(*runtime);
  }
  return query;
}

std::optional<HttpError> reply_status_error(long status, std::string_view body, const std::string& url) {
  if (status >= 200 && status <= 299) return std::nullopt;
  // Redirects are turned away before the body is looked at, so an `error` member in one is not
  // reported.
  if (status >= 300 && status <= 399) {
    return HttpError{status, "HTTP " + status_text(status) + " z " + url + " — przekierowanie odrzucone"};
  }
  // A body that is not valid JSON becomes a null value, which fails the object test and ends in
  // the plain status text below.
  const auto reply = parse_json_bounded(body).value_or(nlohmann::json());
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      return HttpError{status, "HTTP " + status_text(status) + " from " + url + ": " + error->get<std::string>(),
                       error->get<std::string>()};
    }
  }
  return HttpError{status, "HTTP " + status_text(status) + " z " + url};
}

// The status tells the failures apart: 0 means the request itself failed, a 2xx status means the
// reply arrived but was not valid JSON, and anything else comes from reply_status_error.
std::expected<nlohmann::json, HttpError> json_get(HttpClient& http, const std::string& url, const HttpHeaders& headers,
                                                  std::chrono::milliseconds timeout, std::stop_token stop) {
  HttpRequest request{
      .method = "GET", .url = url, .headers = headers, .body = {}, .timeout = timeout, .on_body = {}, .stop = std::move(stop)};
  request.max_body_bytes = kMaxJsonReplyBytes;
  auto response = http.perform(request);
  if (!response) return std::unexpected(HttpError{0, "Żądanie nie powiodło się: " + url + ": " + response.error().message});
  const long status = response->status;
  if (auto error = reply_status_error(status, response->body, url)) return std::unexpected(std::move(*error));
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected(HttpError{status, "Nieprawidłowy JSON z " + url + ": " + parsed.error()});
  return std::move(*parsed);
}

// Unlike json_get, this does not read the body of a failed reply, so server_code stays empty and
// the text holds only the status and address.
std::expected<nlohmann::json, HttpError> json_post(HttpClient& http, const std::string& url, const nlohmann::json& body,
                                                   const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  HttpHeaders all = headers;
  all.emplace_back("content-type", "application/json");
  // With the replace handler, invalid UTF-8 in the body is sent as replacement characters; the
  // default handler would throw from dump.
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = std::move(all),
                      .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      .timeout = timeout,
                      .on_body = {},
                      .stop = {}};
  request.max_body_bytes = kMaxJsonReplyBytes;
  auto response = http.perform(request);
  if (!response) return std::unexpected(HttpError{0, "Żądanie nie powiodło się: " + url + ": " + response.error().message});
  const long status = response->status;
  if (status < 200 || status > 299) return std::unexpected(HttpError{status, "HTTP " + status_text(status) + " z " + url});
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected(HttpError{status, "Nieprawidłowy JSON z " + url + ": " + parsed.error()});
  return std::move(*parsed);
}

nlohmann::json list_answer(std::expected<nlohmann::json, HttpError> reply) {
  if (!reply) return nlohmann::json{{"ok", false}, {"error", reply.error().text}};
  // An empty array stands in for any other JSON type, so `items` is an array whenever `ok` is
  // true.
  return nlohmann::json{{"ok", true}, {"items", reply->is_array() ? std::move(*reply) : nlohmann::json::array()}};
}

// What a failed write of the partial file says: the system's reason where it gave one.
static std::string write_failure(const std::filesystem::path& partial) {
  const int code = errno;
  return "cannot write " + path_to_utf8(partial) + (code != 0 ? ": " + std::system_category().message(code) : "");
}

std::expected<void, std::string> check_download_url(const std::string& url, LoopbackAccess loopback) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const bool local = is_loopback_host(parts->host);
  // Tested before the scheme, so a refused local address gets the message about this computer even
  // when it is also plain http.
  if (local && loopback == LoopbackAccess::refused) {
    return std::unexpected(std::string("Odmowa pobierania z adresu tego komputera."));
  }
  if (parts->scheme != "https" && !local) {
    return std::unexpected(std::string("Odmowa pobierania przez niezabezpieczony adres bez HTTPS."));
  }
  return {};
}

// Borrows the download rule with loopback allowed, which leaves one ground for refusal besides an
// unreadable address: a remote host without HTTPS.
bool may_carry_session(const std::string& url) { return check_download_url(url, LoopbackAccess::allowed).has_value(); }

LoopbackAccess download_loopback_access(const Environment& env) {
  const auto backend = parse_url(api_base_url(env));
  // A backend address that cannot be parsed counts as remote, so loopback stays refused.
  return backend && is_loopback_host(backend->host) ? LoopbackAccess::allowed : LoopbackAccess::refused;
}

namespace {

// One transfer of a download into its partial file: the kept bytes of an earlier one continued
// when the server answers with the rest, the digest read behind the writer, progress reported at
// most every kProgressInterval.
class Transfer {
 public:
  Transfer(const DownloadRequest& download, std::filesystem::path partial, std::uint64_t offset)
      : m_download(download), m_partial(std::move(partial)), m_offset(offset), m_done(offset),
        m_restarted(offset == 0), m_keep_partial(download.resume) {}

  // Opens the partial file (appending to the kept bytes); the error is the player's text.
  std::expected<void, std::string> open() {
    m_out.open(m_partial, std::ios::binary | (m_offset > 0 ? std::ios::app : std::ios::trunc));
    // The digest reads the partial file behind the writer on a thread of its own, the kept bytes
    // first, so the transfer never waits for it.
    if (m_download.sha256 && m_out) m_digest.emplace(m_partial, m_offset);
    if (!m_out) return std::unexpected("Pobieranie przerwane: cannot create " + path_to_utf8(m_partial));
    return {};
  }

  HttpRequest request() {
    HttpHeaders headers = m_download.headers;
    if (m_offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(m_offset) + "-");
    HttpRequest request{.method = "GET",
                        .url = m_download.url,
                        .headers = headers,
                        .body = {},
                        .timeout = m_download.timeout,
                        .on_body = [this](std::string_view chunk, std::optional<std::uint64_t> total) {
                          return take(chunk, total);
                        },
                        .stop = m_download.stop};
    // Only a partial answer (206) continues the file; any other answer starts it again.
    request.on_status = [this](long status) {
      if (m_offset == 0 || status == 206 || m_restarted) return;
      m_restarted = true;
      m_out.close();
      if (m_digest) m_digest->restart();
      m_out.open(m_partial, std::ios::binary | std::ios::trunc);
      m_done = 0;
    };
    request.low_speed_window = m_download.low_speed_window;
    request.loopback = m_download.loopback;
    return request;
  }

  // The partial file goes, unless it is worth continuing (a resumable download broken off).
  void discard(bool worth_continuing = true) {
    m_out.close();
    m_digest.reset();  // its reader lets go of the file first
    if (m_keep_partial && worth_continuing) return;
    std::error_code ignored;  // best effort: the partial file is never used
    std::filesystem::remove(m_partial, ignored);
  }

  // Why the transfer broke off, as the player reads it.
  std::string broken_text(const HttpFailure& failure) {
    if (m_too_large) {
      discard(false);  // more than the file can be: nothing of it is worth continuing
      return "Pobieranie przerwane: plik jest większy niż " + megabytes(*m_download.max_bytes) +
             " MB, a tyle najwyżej może mieć.";
    }
    discard();
    if (m_download.stop.stop_requested()) return std::string(kDownloadCancelled);
    if (failure.stage == HttpFailure::Stage::no_response) {
      if (failure.status != 0) return "Pobieranie nie powiodło się (HTTP " + status_text(failure.status) + ").";
      return "Pobieranie nie powiodło się: " + failure.message;
    }
    if (!m_write_error.empty() && disk_full(m_partial.parent_path(), m_write_error)) {
      return disk_full_text(m_partial.parent_path(), m_download.expected_size);
    }
    return "Pobieranie przerwane: " + (m_write_error.empty() ? failure.message : m_write_error);
  }

  // The whole file, checked, takes its name.
  std::expected<void, std::string> finish(const std::filesystem::path& target) {
    m_out.close();
    if (!m_out) {
      discard();
      if (disk_full(m_partial.parent_path(), "")) {
        return std::unexpected(disk_full_text(m_partial.parent_path(), m_download.expected_size));
      }
      return std::unexpected("Pobieranie przerwane: cannot write " + path_to_utf8(m_partial));
    }
    if (m_digest && !same_digest(m_digest->finish(m_done).value_or(""), *m_download.sha256)) {
      discard(false);  // wrong bytes are never continued
      return std::unexpected(std::string(kDownloadDigestMismatch));
    }
    m_digest.reset();
    std::error_code ec;
    std::filesystem::rename(m_partial, target, ec);
    if (ec) {
      discard();
      return std::unexpected("Pobieranie przerwane: " + ec.message());
    }
    report(true);  // the last figure, when the throttle held it back
    return {};
  }

 private:
  bool take(std::string_view chunk, std::optional<std::uint64_t> total) {
    // Never more than the file's known size: an endless body or a huge announced length is
    // refused before it fills the disk.
    const std::uint64_t whole = total ? *total + (m_restarted ? 0 : m_offset) : 0;
    if (m_download.max_bytes &&
        ((total && whole > *m_download.max_bytes) || m_done + chunk.size() > *m_download.max_bytes)) {
      m_too_large = true;
      return false;
    }
    m_out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!m_out) {
      m_write_error = write_failure(m_partial);
      return false;
    }
    m_done += chunk.size();
    if (m_digest) {
      m_out.flush();  // what the digest reads must be in the file
      if (!m_out) {
        m_write_error = write_failure(m_partial);
        return false;
      }
      m_digest->written(m_done);
    }
    m_announced = total && m_offset > 0 && !m_restarted ? std::optional(*total + m_offset) : total;
    report(m_announced && m_done >= *m_announced);
    return true;
  }

  void report(bool last) {
    if (!m_download.progress || m_reported == m_done) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && m_last_progress && now - *m_last_progress < kProgressInterval) return;
    m_last_progress = now;
    m_reported = m_done;
    m_download.progress(m_done, m_announced);
  }

  const DownloadRequest& m_download;
  std::filesystem::path m_partial;
  std::uint64_t m_offset;
  std::uint64_t m_done;
  bool m_restarted;  // a 200 answer to a Range request: the whole file comes again
  bool m_keep_partial;
  std::ofstream m_out;
  std::optional<FileTailSha256> m_digest;
  std::string m_write_error;
  bool m_too_large = false;
  std::optional<std::chrono::steady_clock::time_point> m_last_progress;
  std::optional<std::uint64_t> m_announced;
  std::optional<std::uint64_t> m_reported;
};

}  // namespace

std::expected<void, std::string> download(HttpClient& http, const DownloadRequest& given) {
  DownloadRequest download = given;
  if (download.expected_size) download.max_bytes = std::min(download.max_bytes.value_or(UINT64_MAX), *download.expected_size);
  if (auto allowed = check_download_url(download.url, download.loopback); !allowed) return allowed;

  const std::filesystem::path partial = download.partial.value_or(path_from_utf8(path_to_utf8(download.target) + ".part"));
  // What an earlier, broken transfer left: continued when resuming, its bytes hashed once here.
  std::error_code size_error;
  const std::uint64_t kept = download.resume ? std::filesystem::file_size(partial, size_error) : 0;
  // Kept bytes past the file's known size are no part of it: the file starts afresh.
  const bool overlong = download.max_bytes && kept > *download.max_bytes;
  const std::uint64_t offset = size_error || overlong ? 0 : kept;
  // The room for the rest, before a byte comes: a full disk is told as such, not as a broken file.
  if (download.expected_size && *download.expected_size > offset) {
    const auto free = free_bytes(partial.parent_path());
    if (free && *free < *download.expected_size - offset) {
      return std::unexpected(disk_full_text(partial.parent_path(), *download.expected_size - offset));
    }
  }
  Transfer transfer(download, partial, offset);
  if (auto opened = transfer.open(); !opened) return opened;
  auto response = http.perform(transfer.request());
  if (!response) return std::unexpected(transfer.broken_text(response.error()));
  if (response->status < 200 || response->status > 299) {
    transfer.discard(false);
    // The kept bytes reach the file's end already (a transfer stopped after its last byte) or are
    // longer than the file: they are started again at once, not after a failed attempt.
    // (Still resumable: a break of the new transfer is continued by the next attempt. Only a
    // partial file that could not be removed would ask the same again, so then this one fails.)
    std::error_code gone;
    if (response->status == 416 && offset > 0 && !download.stop.stop_requested() &&
        !std::filesystem::exists(partial, gone) && !gone) {
      return morvik::download(http, download);
    }
    return std::unexpected("Pobieranie nie powiodło się (HTTP " + status_text(response->status) + ").");
  }
  return transfer.finish(download.target);
}

std::string progress_line(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total) {
  std::string line(label);
  line += "… ";
  if (total && *total > 0) {
    // Multiplying first keeps the percentage exact in integers; above UINT64_MAX / 100 the product
    // would wrap, so long double takes over. For 524288 of 1572864 bytes the line ends in "33%
    // (0.5 / 1.5 MB)".
    const std::uint64_t percent = done <= UINT64_MAX / 100
                                      ? done * 100 / *total
                                      : static_cast<std::uint64_t>(static_cast<long double>(done) * 100 / *total);
    line += std::to_string(percent) + "% (" + megabytes(done) + " / " + megabytes(*total) + " MB)";
  } else {
    line += megabytes(done) + " MB";
  }
  return line;
}

}  // namespace morvik
