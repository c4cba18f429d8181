#include "common/shipped_table.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace morvik {
namespace {

using Rows = std::vector<std::string>;

// A reader of "a,b,c" that refuses an empty row, as the tables' own readers refuse a bad row.
std::expected<Rows, std::string> parse_rows(std::string_view text) {
  Rows rows;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end == start) return std::unexpected("row " + std::to_string(rows.size() + 1) + " is empty");
    rows.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

TEST(ShippedTable, EmbeddedBytesReadAsTheTableOrAsItsCallerSays) {
  static constexpr unsigned char kBytes[] = {'a', ',', 'b', 0};  // the embedder ends every array with a 0
  EXPECT_EQ(embedded_text(kBytes, 3), "a,b") << "the size, not the 0, ends the text";

  struct Case {
    std::string text;
    BrokenShippedTable broken;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"a,b", BrokenShippedTable::empty, {"a", "b"}},
      {"a,b", BrokenShippedTable::fatal, {"a", "b"}},
      {"a,,b", BrokenShippedTable::empty, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shipped_table<Rows>(c.text, parse_rows, c.broken, "test table"), c.expected) << c.text;
  }
  EXPECT_DEATH((void)parse_shipped_table<Rows>("a,,b", parse_rows, BrokenShippedTable::fatal, "test table"),
               "invalid test table: row 2 is empty");
}

}  // namespace
}  // namespace morvik
