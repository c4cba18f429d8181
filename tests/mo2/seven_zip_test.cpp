#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "mo2/seven_zip.hpp"
#include "platform/environment.hpp"
#include "platform/process_runner.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Packs `folder` (with the given 7zz switches) into `archive`.
void pack(const std::filesystem::path& folder, const std::filesystem::path& archive, std::vector<std::string> switches = {}) {
  ProcessRequest request{.program = test::seven_zip_program(), .working_dir = folder};
  request.args = {"a"};
  request.args.insert(request.args.end(), switches.begin(), switches.end());
  request.args.push_back(archive.string());
  request.args.emplace_back(".");
  ASSERT_TRUE(run_process(request).value().succeeded()) << archive;
}

void random_file(const std::filesystem::path& file, std::size_t bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::mt19937_64 random(42);
  std::string data(bytes, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  test::write_file(file, data);
}

TEST(SevenZipListing, EntriesOfTechnicalListings) {
  const std::string seven_z =
      "\n7-Zip (z) 26.02\n\nListing archive: a.7z\n\n--\nPath = a.7z\nType = 7z\n\n----------\n"
      "Path = sub\nSize = 0\nAttributes = D drwxr-xr-x\nCRC = \n\n"
      "Path = sub\\a.txt\nSize = 3\nAttributes = A -rw-r--r--\n\n"
      "Path = link\nSize = 11\nAttributes = A lrwxrwxrwx\n\n"
      "Path = zipped-on-unix\nAttributes =  lrwxrwxrwx\n\n"
      "Path = reparse-point\nAttributes = AL\n\n"
      "Path = odd\nSize = many\n\nSize = 4\n";
  const auto entries = listing_entries(seven_z);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(entries[0].directory);
  EXPECT_EQ(entries[1].path, "sub/a.txt");
  EXPECT_EQ(entries[1].size, 3u);
  EXPECT_FALSE(entries[1].directory || entries[1].link);
  EXPECT_TRUE(entries[2].link);
  EXPECT_TRUE(entries[3].link) << "a zip made on Unix shows the mode alone";
  EXPECT_TRUE(entries[4].link) << "a Windows reparse point";
  EXPECT_EQ(entries[5].size, 0u) << "an invalid size reads as 0";

  std::string windows = seven_z;
  for (std::size_t at = 0; (at = windows.find('\n', at)) != std::string::npos; at += 2) windows.replace(at, 1, "\r\n");
  ASSERT_EQ(listing_entries(windows).size(), 6u) << "CR LF listings split the same way";
  EXPECT_EQ(listing_entries(windows)[1].path, "sub/a.txt");

  const std::string tar = "----------\nPath = d\nFolder = +\nMode = drwxr-xr-x\n\nPath = l\nFolder = -\nMode = lrwxrwxrwx\n"
                          "Symbolic Link = x\n\nPath = h\nHard Link = x\n\nPath = f\nSymbolic Link = \nHard Link = \n";
  const auto tar_entries = listing_entries(tar);
  ASSERT_EQ(tar_entries.size(), 4u);
  EXPECT_TRUE(tar_entries[0].directory);
  EXPECT_TRUE(tar_entries[1].link);
  EXPECT_TRUE(tar_entries[2].link);
  EXPECT_FALSE(tar_entries[3].link);
  EXPECT_TRUE(listing_entries("Path = only the archive\n").empty()) << "nothing before the dashed line counts";

  struct Case {
    std::string path;
    bool link;
    bool safe;
  };
  for (const Case& c : std::vector<Case>{{"Data/a.esp", false, true}, {"a..b/c", false, true}, {"../evil", false, false},
                                         {"Data/../../evil", false, false}, {"/etc/passwd", false, false},
                                         {"C:/Windows/x", false, false}, {"", false, false}, {"Data/l", true, false}}) {
    EXPECT_EQ(check_archive_entries({ArchiveEntry{.path = c.path, .link = c.link}}, "m.7z").has_value(), c.safe) << c.path;
  }
}

TEST(SevenZipListing, PercentagesFromPiecesOfOutput) {
  PercentReader reader;
  EXPECT_EQ(reader.feed("  0%\b\b\b\b  5% 1 - a\b\b 12%"), 12u) << "the later of two";
  EXPECT_EQ(reader.feed(" 3"), std::nullopt);
  EXPECT_EQ(reader.feed("4% 2 - b"), 34u) << "a number split across two pieces";
  EXPECT_EQ(reader.feed("no figure"), std::nullopt);
}

class SevenZipRun : public ::testing::Test {
 protected:
  SevenZip seven_zip() { return SevenZip{.program = test::seven_zip_program()}; }
  test::TempDir dir;
};

TEST_F(SevenZipRun, ExtractsWithProgressAndReportsBrokenArchives) {
  random_file(dir / "src" / "Data" / "big.bin", 6 * 1024 * 1024);
  test::write_file(dir / "src" / "Data" / "meshes" / "a.nif", "mesh");
  pack(dir / "src", dir / "pack.7z", {"-mx=1"});
  std::vector<unsigned> seen;
  ASSERT_TRUE(extract_archive(seven_zip(), dir / "pack.7z", dir / "out", [&](unsigned p) { seen.push_back(p); }).has_value());
  EXPECT_EQ(test::read_file(dir / "out" / "Data" / "meshes" / "a.nif"), "mesh");
  EXPECT_EQ(std::filesystem::file_size(dir / "out" / "Data" / "big.bin"), 6u * 1024 * 1024);
  ASSERT_FALSE(seen.empty()) << "7-Zip reports at least its first figure";
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "a figure is reported once";

  const auto listing = list_archive(seven_zip(), dir / "pack.7z", true).value();
  const auto entries = listing_entries(listing);
  EXPECT_TRUE(std::ranges::any_of(entries, [](const auto& e) { return e.path == "Data/meshes/a.nif" && e.size == 4; }));

  // A listing is reused while the archive is unchanged, even when 7-Zip could not be started again.
  ArchiveListingCache listings;
  ASSERT_TRUE(listings.listing(seven_zip(), dir / "pack.7z", true).has_value());
  SevenZip gone{.program = dir / "no-7zz", .listings = &listings};
  EXPECT_EQ(listings.listing(gone, dir / "pack.7z", true).value(), listing);
  test::write_file(dir / "pack.7z", test::read_file(dir / "pack.7z") + "x");  // changed: listed afresh
  EXPECT_FALSE(listings.listing(gone, dir / "pack.7z", true).has_value());

  // Cut short: 7-Zip's own exit code names the failure.
  const std::string bytes = test::read_file(dir / "pack.7z");
  test::write_file(dir / "cut.7z", bytes.substr(0, bytes.size() / 2));
  const auto cut = extract_archive(seven_zip(), dir / "cut.7z", dir / "cut", {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error(), HasSubstr("cut.7z"));
  const auto missing = extract_archive(SevenZip{.program = dir / "no-7zz"}, dir / "pack.7z", dir / "x", {});
  EXPECT_THAT(missing.error(), HasSubstr("Nie udało się uruchomić 7-Zip: "));
}

TEST_F(SevenZipRun, ArchivesThatWouldWriteOutsideAreRefusedBeforeAnyFile) {
  MORVIK_SKIP_ON_WINDOWS("packs with /bin/tar and links to /etc/passwd");
  test::write_file(dir / "evil.txt", "evil");
  test::write_file(dir / "good" / "fine.txt", "fine");
  // A tar holding "../evil.txt" and an absolute path, as a hostile pack would.
  ProcessRequest tar{.program = "/bin/tar", .args = {"-cf", (dir / "slip.tar").string(), "-P", "../evil.txt", "fine.txt"},
                     .working_dir = dir / "good"};
  ASSERT_TRUE(run_process(tar).value().succeeded());
  const auto slip = extract_archive(seven_zip(), dir / "slip.tar", dir / "out" / "inner", {});
  ASSERT_FALSE(slip.has_value());
  EXPECT_THAT(slip.error(), HasSubstr("zawiera niebezpieczną ścieżkę: ../evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out")) << "nothing was written";

  std::filesystem::create_directories(dir / "linked");
  std::filesystem::create_symlink("/etc/passwd", dir / "linked" / "passwd");
  for (const auto* archive : {"link.7z", "link.zip"}) {
    pack(dir / "linked", dir / archive, {"-snl"});
    const auto link = extract_archive(seven_zip(), dir / archive, dir / "out2", {});
    ASSERT_FALSE(link.has_value()) << archive;
    EXPECT_THAT(link.error(), HasSubstr("zawiera dowiązanie: passwd")) << archive;
  }
}

TEST_F(SevenZipRun, ACancelOrASilentSevenZipEndsTheRun) {
  MORVIK_SKIP_ON_WINDOWS("a /bin/sh script stands in for 7-Zip");
  // A stand-in 7zz: a valid listing, then one progress figure and silence.
  const auto stub = dir / "stub7zz";
  test::write_file(stub, "#!/bin/sh\nif [ \"$1\" = l ]; then printf -- '----------\\nPath = a.txt\\nSize = 1\\n'; exit 0; fi\n"
                         "printf ' 5%%'; exec sleep 30\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  test::write_file(dir / "any.7z", "x");
  SevenZip silent{.program = stub, .idle_timeout = 300ms};
  std::vector<unsigned> seen;
  const auto idle = extract_archive(silent, dir / "any.7z", dir / "o", [&](unsigned p) { seen.push_back(p); });
  EXPECT_EQ(idle.error(), "Upłynął limit czasu 7-Zip");
  EXPECT_EQ(seen, std::vector<unsigned>{5});

  std::stop_source stop;
  SevenZip cancelled{.program = stub, .stop = stop.get_token()};
  const auto started = std::chrono::steady_clock::now();
  const auto result = extract_archive(cancelled, dir / "any.7z", dir / "o", [&](unsigned) { stop.request_stop(); });
  EXPECT_EQ(result.error(), "Rozpakowywanie przerwane.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace morvik
