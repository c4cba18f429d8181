#include "common/file_digest_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

TEST(FileDigestCache, CallersOfOneFileShareOneRunAndUnreadableStaysEmpty) {
  test::TempDir dir;
  test::write_file(dir / "SkyrimSE.exe", "exe");
  std::mutex mutex;
  std::condition_variable all_waiting;
  std::atomic<int> hashed{0};
  bool release = false;
  // The hasher holds the first run until every caller has asked, so none can be answered from a
  // finished cache entry: they must wait for the run in progress.
  FileDigestCache cache([&](const std::filesystem::path& file) {
    ++hashed;
    std::unique_lock lock(mutex);
    all_waiting.wait(lock, [&] { return release; });
    return file.filename().string() == "SkyrimSE.exe" ? std::string("digest") : std::string();
  });
  std::vector<std::thread> callers;
  std::vector<std::string> answers(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = cache.digest(dir / "SkyrimSE.exe"); });
  }
  while (cache.hash_runs() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the other callers reach the entry
  {
    const std::scoped_lock lock(mutex);
    release = true;
  }
  all_waiting.notify_all();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(hashed.load(), 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, "digest");

  // A file that cannot be read keeps its empty digest until it changes.
  EXPECT_EQ(cache.digest(dir / "missing.exe"), "");
  EXPECT_EQ(cache.digest(dir / "missing.exe"), "");
  EXPECT_EQ(hashed.load(), 2);
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

TEST(FileTailSha256, DigestsBehindTheWriterAndRefusesAFileShorterThanSaid) {
  test::TempDir dir;
  const auto file = dir / "growing.bin";
  std::ofstream out(file, std::ios::binary);
  FileTailSha256 tail(file, 0);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    const std::string part(40'000 + i, static_cast<char>('a' + i % 26));
    out.write(part.data(), static_cast<std::streamsize>(part.size()));
    out.flush();
    all += part;
    tail.written(all.size());
  }
  EXPECT_EQ(tail.finish(all.size()), sha256_hex(all));

  FileTailSha256 short_file(file, 0);
  EXPECT_EQ(short_file.finish(all.size() + 10), std::nullopt) << "the last bytes never came";
}

}  // namespace
}  // namespace morvik
