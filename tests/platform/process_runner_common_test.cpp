#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"

// The parts of the process runner that both systems share.
namespace morvik {
namespace {

using ::testing::ElementsAre;

TEST(LineSplitter, CutsLinesAtAnyLineEndAndBoundsTheirLength) {
  std::vector<std::string> lines;
  const LineSplitter::Sink sink = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter;
  splitter.feed("7-Zip 23\r\n  5% 1 + a.esp\r 42% 3", sink);
  splitter.feed(" + b.esp\r\rdone", sink);
  splitter.finish(sink);
  EXPECT_THAT(lines, ElementsAre("7-Zip 23", "  5% 1 + a.esp", " 42% 3 + b.esp", "done"));

  lines.clear();
  splitter.feed(std::string(LineSplitter::kMaxLine + 10, 'x'), sink);
  splitter.finish(sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(lines[1].size(), 10u);
}

TEST(FindProgram, TakesTheBundledCopyFirstThenSearchesPathInOrder) {
  test::TempDir dir;
#ifdef _WIN32
  const std::string file = "tool.exe";  // named without its extension, as on Linux
  const char separator = ';';
#else
  const std::string file = "tool";
  const char separator = ':';
#endif
  test::write_file(dir / "bundled" / file, "");
  test::write_file(dir / "second" / file, "");
  test::write_file(dir / "third" / file, "");
  MapEnvironment env;
  env.set("PATH", (dir / "missing").string() + separator + separator + (dir / "second").string() + separator +
                      (dir / "third").string());
  const std::filesystem::path bundled[] = {dir / "absent" / "tool", dir / "bundled" / "tool"};
  EXPECT_EQ(find_program(bundled, "tool", env), dir / "bundled" / file);
  EXPECT_EQ(find_program({}, "tool", env), dir / "second" / file);
  EXPECT_EQ(find_program({}, "other", env), std::nullopt);
}

}  // namespace
}  // namespace morvik
