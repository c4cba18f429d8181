#include "common/disk_space.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server_api.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

TEST(DiskSpace, SizesAsThePlayerReadsThem) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {10, "10 B"},         {1023, "1023 B"},      {1024, "1 KB"},
      {1025, "2 KB"},       {5u << 20, "5 MB"},   {(5u << 20) + 1, "6 MB"}, {1ull << 30, "1.0 GB"},
      {3ull << 29, "1.5 GB"}, {120ull << 30, "120.0 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(DiskSpace, AFullDiskIsToldByTheSystemsOr7ZipsWords) {
  test::TempDir dir;  // a folder with room: only the words decide
  for (const char* error : {"cannot write /x/a.7z.unfinished: No space left on device",
                            "ERROR: There is not enough space on the disk. : textures/a.dds", "errno=28"}) {
    EXPECT_TRUE(disk_full(dir.path(), error)) << error;
  }
  EXPECT_FALSE(disk_full(dir.path(), "Permission denied"));
  EXPECT_EQ(disk_full_text(dir.path(), 5u << 20),
            "Brak miejsca na dysku w folderze " + dir.path().string() +
                " (potrzeba 5 MB). Zwolnij miejsce na tym dysku albo wybierz w ustawieniach miejsce instalacji na "
                "innym dysku, a potem naciśnij GRAJ ponownie.");
}

// A download that meets a full disk says so (Linux's /dev/full answers every write that way).
TEST(DiskSpace, ADownloadOntoAFullDiskSaysSo) {
  MORVIK_SKIP_ON_WINDOWS("writes through /dev/full");
#ifndef _WIN32
  test::TestApp t;
  test::FakeHttpServer http;
  http.server().Get("/a.7z", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200'000, 'a'), "application/octet-stream");
  });
  const auto partial = t.dir() / "a.7z.part";
  std::filesystem::create_symlink("/dev/full", partial);
  const auto result = download(t.app().download_http(), {.url = http.url("/a.7z"), .target = t.dir() / "a.7z",
                                                         .partial = partial, .loopback = LoopbackAccess::allowed});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Brak miejsca na dysku w folderze " + t.dir().path().string()));
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "only the link goes";
#endif
}

}  // namespace
}  // namespace morvik
