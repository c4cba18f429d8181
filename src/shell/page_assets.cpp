#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include "common/path_text.hpp"
#include "shell/asset_scheme.hpp"

namespace morvik {

std::optional<PageAsset> find_page_asset(std::string_view path) {
  for (const PackedAsset& asset : packed_page_assets()) {
    if (asset.path != path) continue;
    std::string bytes(asset.raw_size, '\0');
    std::size_t size = bytes.size();
    const auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) return std::nullopt;
    return PageAsset{std::move(bytes), content_type_for(path_from_utf8(path))};
  }
  return std::nullopt;
}

}  // namespace morvik
