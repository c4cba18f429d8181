#include "common/disk_space.hpp"

#include <array>
#include <cstdio>

#include "common/path_text.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// Less than this free counts as full: a write that failed then failed for want of room.
constexpr std::uint64_t kNextToNothing = 4ull << 20;

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = 1024 * kKb;
  constexpr std::uint64_t kGb = 1024 * kMb;
  std::array<char, 32> text{};
  if (bytes >= kGb) {
    std::snprintf(text.data(), text.size(), "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGb));
    return text.data();
  }
  const auto whole = [&](std::uint64_t unit, const char* name) {
    std::snprintf(text.data(), text.size(), "%llu %s", static_cast<unsigned long long>((bytes + unit - 1) / unit), name);
    return std::string(text.data());
  };
  return bytes >= kMb ? whole(kMb, "MB") : bytes >= kKb ? whole(kKb, "KB") : whole(1, "B");
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  fs::path existing = folder;
  std::error_code ec;
  while (!existing.empty() && !fs::exists(existing, ec) && existing.has_parent_path() &&
         existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  const auto space = fs::space(existing, ec);
  if (ec) return std::nullopt;
  return space.available;
}

bool disk_full(const fs::path& folder, std::string_view error) {
  const std::string lower = ascii_lower(error);
  for (const std::string_view sign : {"no space left on device", "not enough space on the disk", "disk full",
                                      "there is not enough space", "errno=28", "e_nospc", "disk is full"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  const auto free = free_bytes(folder);
  return free && *free < kNextToNothing;
}

std::string disk_full_text(const fs::path& folder, std::optional<std::uint64_t> needed) {
  std::string text = "Brak miejsca na dysku w folderze " + path_to_utf8(folder);
  if (needed) text += " (potrzeba " + size_text(*needed) + ")";
  text += ". Zwolnij miejsce na tym dysku albo wybierz w ustawieniach miejsce instalacji na innym dysku, a potem "
          "naciśnij GRAJ ponownie.";
  return text;
}

}  // namespace morvik
