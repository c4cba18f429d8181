#include "platform/case_resolver.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

std::optional<std::vector<std::string>> split_segments(std::string_view relative) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto end = relative.find_first_of("/\\", start);
    const std::string_view segment =
        relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// The entry of `folder` named `name`, exactly or else without regard to case.
std::optional<std::filesystem::path> find_entry(const std::filesystem::path& folder, const std::string& name) {
  if (auto stored = stored_entry_name(folder, name)) return folder / path_from_utf8(*stored);
  std::error_code ec;
  const std::string wanted = fold_case(name);
  std::optional<std::string> best;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string candidate = path_to_utf8(it->path().filename());
    if (fold_case(candidate) == wanted && (!best || candidate < *best)) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return folder / path_from_utf8(*best);
}

}  // namespace

std::optional<std::filesystem::path> resolve_existing(const std::filesystem::path& base, std::string_view relative) {
  const auto segments = split_segments(relative);
  if (!segments) return std::nullopt;
  std::filesystem::path current = base;
  for (const auto& segment : *segments) {
    auto next = find_entry(current, segment);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  std::error_code ec;
  if (!std::filesystem::exists(current, ec)) return std::nullopt;  // a dangling symlink is no file
  return current;
}

std::optional<std::filesystem::path> resolve_for_write(const std::filesystem::path& base, std::string_view relative) {
  const auto segments = split_segments(relative);
  if (!segments) return std::nullopt;
  std::filesystem::path current = base;
  bool on_disk = true;
  for (const auto& segment : *segments) {
    if (on_disk) {
      if (auto next = find_entry(current, segment)) {
        current = std::move(*next);
        continue;
      }
      on_disk = false;
    }
    current /= path_from_utf8(segment);
  }
  return current;
}

}  // namespace morvik
