#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace morvik {

// Which outside tables a launcher has said it uses: each is named in the log once, not at every
// status poll.
struct DataTableNotes {
  std::mutex mutex;
  std::set<std::string> named;
  [[nodiscard]] bool first(const std::string& key) {
    const std::scoped_lock lock(mutex);
    return named.insert(key).second;
  }
};

// A table of community data: the file the environment variable names (the demo world's or a
// test's, logged), else the one shipped with the launcher. A named file that cannot be read or
// parsed is an error, never a silent fallback.
template <typename Table>
[[nodiscard]] std::expected<Table, std::string> data_table(
    App& app, std::string_view variable, const Table& shipped, std::string_view what, std::string_view log_prefix,
    const std::function<std::expected<Table, std::string>(std::string_view)>& parse) {
  const auto file = app.env().get(variable);
  if (!file || trim_blanks(*file).empty()) return shipped;
  const auto text = read_text_file(path_from_utf8(*file));
  if (!text) return std::unexpected("cannot read the " + std::string(what) + " " + *file);
  auto table = parse(*text);
  if (!table) return std::unexpected("the " + std::string(what) + " " + *file + ": " + table.error());
  if (app.service<DataTableNotes>().first(std::string(what) + " " + *file)) {
    app.log().write(std::string(log_prefix) + " using the " + std::string(what) + " " + *file);
  }
  return table;
}

}  // namespace morvik
