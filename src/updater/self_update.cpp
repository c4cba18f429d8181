#include "updater/self_update.hpp"

#include "common/path_text.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>

#include "api/server_api.hpp"
#include "app/log.hpp"
#include "common/launcher_identity.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

using nlohmann::json;

constexpr std::string_view kPackageName = "MorvikLauncher-update.pkg";
constexpr std::string_view kInstallerName = "MorvikLauncher-update.exe";
constexpr std::array<std::string_view, 3> kInstallerPrefixes = {"morviklauncher", "morvik launcher",
                                                                "morvik-launcher"};

std::uint64_t version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint64_t> version_pieces(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    pieces.push_back(version_piece(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

std::string string_member(const json& reply, std::string_view name) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}


bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool is_installer_name(std::string_view entry) {
  const std::string lower = ascii_lower(entry);
  const std::string last = lower.substr(lower.rfind('/') + 1);
  return std::ranges::any_of(kInstallerPrefixes, [&](std::string_view prefix) { return last.starts_with(prefix); });
}

// Writes the archive's installer entry to `installer`.
std::expected<void, std::string> extract_installer(const std::filesystem::path& package,
                                                   const std::filesystem::path& installer) {
  int error_code = 0;
  const std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path_to_utf8(package).c_str(), ZIP_RDONLY, &error_code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::optional<zip_uint64_t> chosen;
  for (zip_int64_t i = 0; i < count && !chosen; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr && is_installer_name(name)) chosen = static_cast<zip_uint64_t>(i);
  }
  if (!chosen && count == 1) chosen = 0;
  if (!chosen) return std::unexpected(std::string("The update package has no launcher installer."));

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), *chosen, 0, &stat) != 0) {
    return std::unexpected(std::string(zip_strerror(archive.get())));
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(std::string("Password required to decrypt file"));
  }
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && zip_compression_method_supported(stat.comp_method, 0) == 0) {
    return std::unexpected(std::string("Compression method not supported"));
  }
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > kMaxUpdateBytes) {
    return std::unexpected(std::string("The launcher installer in the update package is too large."));
  }
  const std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), *chosen, 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(archive.get())));

  std::ofstream out;
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    out.close();
    std::error_code ignored;  // a half-written installer must never be started
    std::filesystem::remove(installer, ignored);
    return std::unexpected(std::move(error));
  };
  out.open(installer, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create " + path_to_utf8(installer));
  std::vector<char> buffer(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(zip_file_strerror(entry.get()));
    if (got == 0) break;
    // The size in the directory may lie; what is written counts.
    written += static_cast<std::uint64_t>(got);
    if (written > kMaxUpdateBytes) return fail("The launcher installer in the update package is too large.");
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) return fail("cannot write " + path_to_utf8(installer));
  }
  out.close();
  if (!out) return fail("cannot write " + path_to_utf8(installer));
  return {};
}

// Turns the downloaded package into the installer: a ZIP archive gives up its installer entry,
// anything else is the installer already.
std::expected<void, std::string> make_installer(const UpdateProgress& progress, const std::filesystem::path& package,
                                                const std::filesystem::path& installer) {
  std::ifstream in(package, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::array<char, 2> magic{};
  if (!in.read(magic.data(), magic.size())) return std::unexpected(std::string("failed to fill whole buffer"));
  in.close();
  if (magic[0] == 'P' && magic[1] == 'K') {
    progress({{"phase", "extract"}});
    return extract_installer(package, installer);
  }
  std::error_code ec;
  std::filesystem::rename(package, installer, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_pieces(a);
  const auto right = version_pieces(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

json update_check_answer(const std::expected<json, HttpError>& reply, std::string_view current, Log& log) {
  if (!reply) return json{{"current", current}, {"latest", nullptr}, {"hasUpdate", false}, {"downloadUrl", ""}};
  const std::string latest = string_member(*reply, "launcher");
  bool newer = compare_versions(latest, current) > 0;
  // An update that could never be installed must not be offered: the page puts a pending update
  // before Play, so offering it would block the game for good.
  if (newer && !is_hex_digest(string_member(*reply, "launcherSha256"))) {
    log.write("[update] " + latest + " is published without a checksum; not offered");
    newer = false;
  }
  return json{{"current", current},
              {"latest", latest},
              {"hasUpdate", newer},
              {"downloadUrl", string_member(*reply, "launcherUrl")}};
}

std::expected<std::filesystem::path, std::string> fetch_update_installer(HttpClient& download_http,
                                                                         const std::expected<json, HttpError>& reply,
                                                                         const UpdateDownload& where) {
  if (!reply) return std::unexpected(reply.error().text);
  const std::string url = string_member(*reply, "launcherUrl");
  if (url.empty()) return std::unexpected(std::string("No download URL is configured on the server."));
  if (!url.starts_with("https:")) return std::unexpected(std::string("Refusing to install an update from a non-HTTPS URL."));
  // Downloaded code runs only when it is exactly what the server published.
  const std::string expected_digest = string_member(*reply, "launcherSha256");
  if (!is_hex_digest(expected_digest)) {
    return std::unexpected(std::string("The server did not publish a checksum for the update."));
  }

  // The files live in a folder of the user's own: in a temporary folder shared with other users
  // (/tmp), someone else could plant or swap the installer under its fixed name.
  const auto package = where.folder / kPackageName;
  const auto installer = where.folder / kInstallerName;
  std::error_code ignored;
  std::filesystem::create_directories(where.folder, ignored);  // a failure shows up as the download's error
  std::filesystem::permissions(where.folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);

  where.progress({{"phase", "download"}, {"received", 0}, {"total", 0}});
  const DownloadRequest request{
      .url = url,
      .target = package,
      .headers = {},
      .progress =
          [&where](std::uint64_t done, std::optional<std::uint64_t> total) {
            where.progress({{"phase", "download"}, {"received", done}, {"total", total.value_or(0)}});
          },
      .timeout = where.timeout,
      .partial = std::nullopt,
      .stop = {},
      .max_bytes = kMaxUpdateBytes,
      .low_speed_window = where.stall,
      .loopback = where.loopback};
  if (auto downloaded = download(download_http, request); !downloaded) return std::unexpected(downloaded.error());
  if (!same_digest(sha256_file(package).value_or(""), expected_digest)) {
    std::filesystem::remove(package, ignored);
    return std::unexpected(std::string("The downloaded update does not match the server's checksum."));
  }

  std::filesystem::remove(installer, ignored);  // left from an earlier run
  if (auto made = make_installer(where.progress, package, installer); !made) return std::unexpected(made.error());
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  return installer;
}

}  // namespace morvik
