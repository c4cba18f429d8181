#include "mo2/seven_zip.hpp"

#include <algorithm>
#include <charconv>

#include "common/disk_space.hpp"
#include "common/file_time.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/process_runner.hpp"

namespace morvik {
namespace {

// "key = value" of one line, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  const auto at = line.find(" = ");
  if (at == std::string_view::npos) {
    // "CRC = " and the like: a key with an empty value ends in " =".
    if (line.ends_with(" =")) return std::pair{line.substr(0, line.size() - 2), std::string_view()};
    return std::nullopt;
  }
  return std::pair{line.substr(0, at), trim_blanks(line.substr(at + 3))};
}

ArchiveEntry read_block(std::string_view block, bool& has_path) {
  ArchiveEntry entry;
  has_path = false;
  for (std::size_t start = 0; start < block.size();) {
    auto end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    const auto pair = key_value(trim_blanks(block.substr(start, end - start)));
    start = end + 1;
    if (!pair) continue;
    const auto [key, value] = *pair;
    if (key == "Path") {
      has_path = true;
      entry.path = std::string(value);
      for (auto& c : entry.path) {
        if (c == '\\') c = '/';
      }
    } else if (key == "Size") {
      std::uint64_t size = 0;
      const auto [last, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      entry.size = (ec == std::errc() && last == value.data() + value.size()) ? size : 0;
    } else if (key == "Attributes") {
      // "D drwxr-xr-x", "A lrwxrwxrwx", or the Unix mode alone (" lrwxrwxrwx" in zips made on
      // Unix): Windows letters (L: a reparse point), then the Unix mode. Any part may say "link".
      entry.directory = entry.directory || value.starts_with("D");
      for (std::size_t from = 0; from < value.size();) {
        auto to = value.find(' ', from);
        if (to == std::string_view::npos) to = value.size();
        const std::string_view part = value.substr(from, to - from);
        const bool letters = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (part.starts_with("l") || (letters && part.find('L') != std::string_view::npos)) entry.link = true;
        from = to + 1;
      }
    } else if (key == "Folder") {
      entry.directory = entry.directory || value == "+";
    } else if (key == "Mode") {
      entry.directory = entry.directory || value.starts_with("d");
      entry.link = entry.link || value.starts_with("l");
    } else if (key == "Symbolic Link" || key == "Hard Link" || key == "Link") {
      entry.link = entry.link || !value.empty();
    }
  }
  return entry;
}

std::string file_name_of(const std::filesystem::path& archive) { return path_to_utf8(archive.filename()); }

}  // namespace

std::vector<ArchiveEntry> listing_entries(std::string_view listing) {
  std::vector<ArchiveEntry> entries;
  // Past the first line of ten or more "-": the archive's own block comes before it.
  std::size_t body = std::string_view::npos;
  for (std::size_t start = 0; start < listing.size();) {
    auto end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = trim_blanks(listing.substr(start, end - start));
    if (line.size() >= 10 && line.find_first_not_of('-') == std::string_view::npos) {
      body = end + 1;
      break;
    }
    start = end + 1;
  }
  if (body == std::string_view::npos || body >= listing.size()) return entries;
  const std::string_view rest = listing.substr(body);
  std::size_t block_start = 0;
  const auto flush = [&](std::size_t block_end) {
    bool has_path = false;
    ArchiveEntry entry = read_block(rest.substr(block_start, block_end - block_start), has_path);
    if (has_path) entries.push_back(std::move(entry));
  };
  for (std::size_t start = 0; start < rest.size();) {
    auto end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    if (trim_blanks(rest.substr(start, end - start)).empty()) {  // a blank line (LF or CR LF) ends a block
      flush(start);
      block_start = end + 1;
    }
    start = end + 1;
  }
  if (block_start < rest.size()) flush(rest.size());
  return entries;
}

std::expected<void, std::string> check_archive_entries(const std::vector<ArchiveEntry>& entries,
                                                       std::string_view archive_name) {
  for (const auto& entry : entries) {
    if (entry.link) {
      return std::unexpected("Archiwum " + printable(archive_name) + " zawiera dowiązanie: " + printable(entry.path));
    }
    const bool drive = entry.path.size() >= 2 && entry.path[1] == ':';
    bool climbs = false;
    for (std::size_t start = 0; start <= entry.path.size();) {
      auto end = entry.path.find('/', start);
      if (end == std::string::npos) end = entry.path.size();
      if (std::string_view(entry.path).substr(start, end - start) == "..") climbs = true;
      start = end + 1;
    }
    if (entry.path.empty() || entry.path.front() == '/' || drive || climbs) {
      return std::unexpected("Archiwum " + printable(archive_name) + " zawiera niebezpieczną ścieżkę: " +
                             printable(entry.path));
    }
  }
  return {};
}

std::optional<std::filesystem::path> find_seven_zip(const std::optional<std::filesystem::path>& resource_dir,
                                                    const Environment& env) {
  // 7-Zip's console program: "7z.exe" as 7-Zip for Windows installs it, "7zz" on Linux.
#ifdef _WIN32
  constexpr std::string_view kProgram = "7z";
#else
  constexpr std::string_view kProgram = "7zz";
#endif
  std::vector<std::filesystem::path> bundled;
  if (resource_dir) bundled = {*resource_dir / "7zip" / kProgram, *resource_dir / kProgram};
  return find_program(bundled, kProgram, env);
}

std::string seven_zip_missing() {
#ifdef _WIN32
  // The launcher ships it; only a damaged or partly deleted installation lacks it.
  return "Nie znaleziono programu 7-Zip (7zip\\7z.exe w folderze launchera) — zainstaluj launcher ponownie.";
#else
  return "Nie znaleziono programu 7-Zip (7zz). Zainstaluj pakiet 7zip.";
#endif
}

std::optional<unsigned> PercentReader::feed(std::string_view chunk) {
  std::string text = std::exchange(m_digits, std::string());
  text.append(chunk);
  std::optional<unsigned> last;
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    std::size_t first = at;
    while (first > 0 && text[first - 1] >= '0' && text[first - 1] <= '9') --first;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + first, text.data() + at, value);
    if (first < at && ec == std::errc() && end == text.data() + at) last = value;
  }
  std::size_t tail = text.size();
  while (tail > 0 && text[tail - 1] >= '0' && text[tail - 1] <= '9') --tail;
  m_digits = text.substr(tail);
  return last;
}

namespace {

// 7-Zip for Windows writes names to a pipe in the OEM code page (852 on Polish systems) unless told
// otherwise; the launcher reads its listings and progress as UTF-8.
void add_console_charset([[maybe_unused]] std::vector<std::string>& args) {
#ifdef _WIN32
  args.emplace_back("-sccUTF-8");
#endif
}

}  // namespace

std::expected<std::string, std::string> list_archive(const SevenZip& seven_zip, const std::filesystem::path& archive,
                                                     bool technical) {
  ProcessRequest request{.program = seven_zip.program};
  request.args = {"l"};
  add_console_charset(request.args);
  if (technical) request.args.emplace_back("-slt");
  request.args.emplace_back("--");
  request.args.push_back(path_to_utf8(archive));
  request.overall_timeout = seven_zip.listing_timeout;
  std::string output;
  request.on_chunk = [&output](OutputStream stream, std::string_view bytes) {
    if (stream == OutputStream::standard_output) output.append(bytes);
  };
  const auto outcome = run_process(request, seven_zip.stop);
  if (!outcome) return std::unexpected("Nie udało się uruchomić 7-Zip: " + outcome.error());
  if (!outcome->succeeded()) return std::unexpected("7-Zip nie mógł odczytać " + file_name_of(archive));
  return output;
}

std::expected<void, std::string> extract_archive(const SevenZip& seven_zip, const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const std::function<void(unsigned percent)>& on_percent) {
  // Listed first: an entry that would land outside the destination stops the archive before a
  // single file is written.
  auto listing = seven_zip.listings != nullptr ? seven_zip.listings->listing(seven_zip, archive, true)
                                               : list_archive(seven_zip, archive, true);
  if (!listing) return std::unexpected(listing.error());
  if (auto safe = check_archive_entries(listing_entries(*listing), file_name_of(archive)); !safe) {
    return std::unexpected(safe.error());
  }
  ProcessRequest request{.program = seven_zip.program};
  request.args = {"x", "-y", "-bsp1", "-bso0"};
  add_console_charset(request.args);
  request.args.insert(request.args.end(), {"-o" + path_to_utf8(destination), "--", path_to_utf8(archive)});
  request.idle_timeout = seven_zip.idle_timeout;
  request.overall_timeout = seven_zip.overall_timeout;
  PercentReader percents;
  std::optional<unsigned> last;
  std::string errors;  // the end of what 7-Zip said went wrong (a full disk, say)
  request.on_chunk = [&](OutputStream stream, std::string_view bytes) {
    if (stream != OutputStream::standard_output) {
      errors.append(bytes);
      if (errors.size() > 8192) errors.erase(0, errors.size() - 4096);
      return;
    }
    const auto percent = percents.feed(bytes);
    if (percent && percent != last) {
      last = percent;
      if (on_percent) on_percent(*percent);
    }
  };
  const auto outcome = run_process(request, seven_zip.stop);
  if (!outcome) return std::unexpected("Nie udało się uruchomić 7-Zip: " + outcome.error());
  switch (outcome->end) {
    case ProcessOutcome::End::exited:
      if (outcome->exit_code == 0) return {};
      if (disk_full(destination, errors)) return std::unexpected(disk_full_text(destination));
      return std::unexpected("7-Zip nie mógł rozpakować " + file_name_of(archive) + " (kod " +
                             std::to_string(outcome->exit_code) + ")");
    case ProcessOutcome::End::idle_timeout:
    case ProcessOutcome::End::overall_timeout:
      return std::unexpected(std::string("Upłynął limit czasu 7-Zip"));
    case ProcessOutcome::End::cancelled:
      return std::unexpected(std::string("Rozpakowywanie przerwane."));
    case ProcessOutcome::End::killed_by_signal:
      break;
  }
  return std::unexpected("7-Zip nie mógł rozpakować " + file_name_of(archive) + " (sygnał " +
                         std::to_string(outcome->exit_code) + ")");
}

std::expected<std::string, std::string> ArchiveListingCache::listing(const SevenZip& seven_zip,
                                                                     const std::filesystem::path& archive, bool technical) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(archive, ec);
  const auto written = last_write_time_precise(archive);
  const bool stamped = !ec && written.has_value();
  const auto key = std::pair{path_to_utf8(archive), technical};
  if (stamped) {
    const std::scoped_lock lock(m_mutex);
    if (const auto it = m_entries.find(key); it != m_entries.end() && it->second.size == size && it->second.written == *written) {
      return it->second.text;
    }
  }
  auto text = list_archive(seven_zip, archive, technical);
  if (text && stamped) {
    const std::scoped_lock lock(m_mutex);
    m_entries[key] = Entry{size, *written, *text};
  }
  return text;
}

}  // namespace morvik
