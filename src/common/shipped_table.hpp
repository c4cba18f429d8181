#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace morvik {

// A file of resources/ that the build embeds into the launcher (cmake/embed.cmake), as text: its
// bytes exactly as the file holds them, alive for the whole process.
[[nodiscard]] inline std::string_view embedded_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// What becomes of a shipped table that does not parse. The unit tests parse every shipped file, so
// only a broken build meets this; the tables differ in what a launcher can still do without one.
enum class BrokenShippedTable {
  empty,  // an empty table: none of its rows applies, the rest of the launcher works
  fatal,  // the process ends, saying why on standard error
};

// A table the launcher carries inside itself, parsed from its embedded text. `parse` is the
// table's own reader, whose result has value() and error() as std::expected does; `what` names the
// table in the fatal message. Callers keep the result in a function-local static, so each table is
// parsed once per process, on first use.
template <typename Table, typename Parse>
[[nodiscard]] Table parse_shipped_table(std::string_view text, Parse&& parse, BrokenShippedTable broken,
                                        std::string_view what) {
  auto parsed = std::forward<Parse>(parse)(text);
  if (parsed) return Table(std::move(*parsed));
  if (broken == BrokenShippedTable::fatal) {
    std::fprintf(stderr, "invalid %.*s: %s\n", static_cast<int>(what.size()), what.data(), parsed.error().c_str());
    std::abort();
  }
  return Table{};
}

}  // namespace morvik
