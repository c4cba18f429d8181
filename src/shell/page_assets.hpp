#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// One page file as packed into the executable: brotli-compressed bytes under its path ("/index.html").
struct PackedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

// Generated at build time from the ui/ folder.
[[nodiscard]] const std::vector<PackedAsset>& packed_page_assets();

struct PageAsset {
  std::string bytes;
  std::string_view content_type;
};

// The decompressed file served under `path`, or nothing when the page has no such file.
[[nodiscard]] std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace morvik
