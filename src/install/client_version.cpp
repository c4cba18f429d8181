#include "install/client_version.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSteamSuffix = "-steam17104";

std::optional<std::uint64_t> version_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}



}  // namespace

std::optional<ClientVersion> parse_client_version(std::string_view text) {
  ClientVersion version;
  if (text.size() > 10 && text.ends_with(kSteamSuffix)) {
    version.steam_17104 = true;
    text.remove_suffix(kSteamSuffix.size());
  }
  if (const auto split = text.find("-v5."); split != std::string_view::npos) {
    version.build = version_number(text.substr(split + 4));
    if (!version.build) return std::nullopt;
    text = text.substr(0, split);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly three numbers
    const auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

bool is_newer_version(std::string_view candidate, std::string_view installed) {
  const auto a = parse_client_version(candidate);
  const auto b = parse_client_version(installed);
  if (!a || !b || a->steam_17104 != b->steam_17104) return false;
  constexpr auto kNewest = std::numeric_limits<std::uint64_t>::max();
  return std::tuple(a->major, a->minor, a->patch, a->build.value_or(kNewest)) >
         std::tuple(b->major, b->minor, b->patch, b->build.value_or(kNewest));
}

}  // namespace morvik
