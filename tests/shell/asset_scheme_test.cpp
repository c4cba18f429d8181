#include "shell/asset_scheme.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "shell/page_assets.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using test::write_file;

TEST(NewsAssets, ServesOnlyFilesInsideTheCache) {
  MORVIK_SKIP_ON_WINDOWS("makes symbolic links, which std::filesystem cannot make on Windows");
  test::TempDir dir;
  const auto cache = dir / "Morvik Launcher" / "news-cache";
  write_file(cache / "3f2a.png", "png");
  write_file(dir / "Morvik Launcher" / "config.json", "{\"gameSession\":\"secret\"}");
  std::filesystem::create_directories(cache / "sub");
  std::filesystem::create_symlink(dir / "Morvik Launcher" / "config.json", cache / "link.png");
  std::filesystem::create_symlink(dir / "Morvik Launcher", cache / "sub" / "up");

  const auto url = [](const std::filesystem::path& p) {
    return std::string(kAssetPrefix) + percent_encode_component(p.string());
  };
  const std::string cache_text = cache.string();
  struct Case {
    std::string uri;
    bool served;
  };
  const std::vector<Case> cases = {
      {url(cache / "3f2a.png"), true},
      {url(cache / "3f2a.png") + "?v=2#top", true},
      {url(cache / "sub" / ".." / "3f2a.png"), true},
      {url(cache / ".." / "config.json"), false},
      {std::string(kAssetPrefix) + percent_encode_component(cache_text + "/") + "%2e%2e%2Fconfig.json", false},
      {std::string(kAssetPrefix) + percent_encode_component(cache_text) + "%2F%2E%2E%2Fconfig.json", false},
      {url(cache / "link.png"), false},
      {url(cache / "sub" / "up" / "config.json"), false},
      {url(cache), false},
      {url(cache / "missing.png"), false},
      {std::string(kAssetPrefix) + "relative%2Fpath.png", false},
      {std::string(kAssetPrefix) + percent_encode_component(cache_text) + "%2F3f2a.png%zz", false},
      {"file://" + (cache / "3f2a.png").string(), false},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_news_asset(cache, c.uri);
    EXPECT_EQ(resolved.has_value(), c.served) << c.uri;
  }
}

TEST(NewsAssets, AppAddressesResolveBack) {
  test::TestApp t;
  const auto cache = t.app().data_dir() / "news-cache";
  const auto file = cache / path_from_utf8("obraz z łąki.webp");
  write_file(file, "x");
  const std::string address = t.app().asset_url(file);
#ifdef _WIN32
  EXPECT_TRUE(address.starts_with("asset://localhost/" + percent_encode_component(path_to_utf8(file.root_path()))))
      << address << ": the drive, then its separator";
#else
  EXPECT_TRUE(address.starts_with("asset://localhost/%2F")) << address;
#endif
  EXPECT_EQ(address.find(' '), std::string::npos);
  const auto resolved = resolve_news_asset(cache, address);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, std::filesystem::canonical(file));
  EXPECT_EQ(content_type_for(file), "image/webp");
}

TEST(NewsAsset, OnlyImagesAreServedWhateverTheirName) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"\xff\xd8\xff\xe0....JFIF", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16), "image/avif"},
      {"<svg onload=alert(1)>", std::nullopt},
      {"<!doctype html><script>", std::nullopt},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_image_type(bytes), type) << bytes;
}

TEST(PageAssets, EveryPageFileIsPackedAndUnpacks) {
  for (const std::string path : {"/index.html", "/styles.css", "/bridge.js", "/main.js", "/modules/command.js"}) {
    const auto asset = find_page_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_FALSE(asset->bytes.empty()) << path;
  }
  const auto index = find_page_asset("/index.html");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<title>Launcher Morvik Kveld</title>"), std::string::npos);
  EXPECT_FALSE(find_page_asset("/missing.js").has_value());
  EXPECT_FALSE(find_page_asset("index.html").has_value());
  for (const auto& packed : packed_page_assets()) EXPECT_LT(packed.size, packed.raw_size + 64) << packed.path;
}

}  // namespace
}  // namespace morvik
