#include "common/bsa_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include "common/lz4_frame.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequests = 128;
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::uint32_t kMaxFolders = 65'536;
constexpr std::uint32_t kMaxFiles = 500'000;
constexpr std::uint64_t kMaxIndex = 64ull << 20;
constexpr std::uint64_t kMaxMember = 64ull << 20;
constexpr std::uint64_t kMaxTotal = 128ull << 20;
constexpr std::size_t kBufferBytes = 8'192;

constexpr std::uint32_t kFolderNames = 1u << 0;
constexpr std::uint32_t kFileNames = 1u << 1;
constexpr std::uint32_t kCompressedByDefault = 1u << 2;
constexpr std::uint32_t kNamesInData = 1u << 8;

using Result = std::expected<std::vector<std::string>, std::string>;

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[3]) << 24;
}

struct Slot {
  bool found = false;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  bool compressed = false;
};

struct Request {
  std::string text;  // as asked, for the messages
  std::string folder;
  std::string file;
  Slot slot;
};

// "meshes/Armor/x.nif" → folder "meshes\armor", file "x.nif"; nothing for a name that is not one
// plain relative path.
std::optional<Request> parse_request(const std::string& text) {
  std::string normal = ascii_lower(text);
  for (char& c : normal) {
    if (c == '/') c = '\\';
  }
  if (normal.size() > kMaxNameBytes || normal.find(':') != std::string::npos || normal.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (std::size_t start = 0;;) {
    const std::size_t cut = normal.find('\\', start);
    const std::string_view part = std::string_view(normal).substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  const std::size_t last = normal.rfind('\\');
  Request request{.text = text};
  request.folder = last == std::string::npos ? "" : normal.substr(0, last);
  request.file = last == std::string::npos ? normal : normal.substr(last + 1);
  return request;
}

// Reads the archive through an 8 KiB buffer.
class Archive {
 public:
  explicit Archive(const fs::path& path) {
    m_in.rdbuf()->pubsetbuf(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
    m_in.open(path, std::ios::binary);
  }
  [[nodiscard]] bool is_open() const { return m_in.is_open(); }
  [[nodiscard]] bool read(std::uint64_t offset, char* to, std::size_t count) {
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    m_in.read(to, static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(m_in.gcount()) == count;
  }
  [[nodiscard]] bool seek(std::uint64_t offset) {
    m_in.clear();
    return static_cast<bool>(m_in.seekg(static_cast<std::streamoff>(offset)));
  }
  // Reads on from where the last read ended.
  [[nodiscard]] bool next(char* to, std::size_t count) {
    m_in.read(to, static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(m_in.gcount()) == count;
  }

 private:
  std::array<char, kBufferBytes> m_buffer{};
  std::ifstream m_in;
};

}  // namespace

Result read_bsa_members(const fs::path& path, const std::vector<std::string>& members) {
  const auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  if (members.size() > kMaxRequests) return fail("Too many requested BSA members");
  if (members.empty()) return std::vector<std::string>{};
  std::vector<Request> requests;
  std::set<std::pair<std::string, std::string>> seen;
  // folder → (file → request)
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> wanted;
  for (const auto& text : members) {
    auto request = parse_request(text);
    if (!request) return fail("Invalid relative BSA member name");
    if (!seen.emplace(request->folder, request->file).second) return fail("Duplicate requested BSA member name");
    wanted[request->folder][request->file] = requests.size();
    requests.push_back(std::move(*request));
  }

  std::error_code ec;
  // Only a regular file is opened: a pipe named like an archive would never answer.
  if (!fs::is_regular_file(path, ec)) return fail(ec ? ec.message() : "not a regular file");
  const std::uint64_t length = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  Archive archive(path);
  if (!archive.is_open()) return fail("cannot open the archive");
  const std::string cannot_read = "Truncated BSA member";

  std::array<char, 36> header{};
  if (!archive.read(0, header.data(), header.size()) || std::memcmp(header.data(), "BSA\0", 4) != 0) {
    return fail("Expected a Skyrim BSA with folder and file names");
  }
  const std::uint32_t version = le32(&header[4]);
  const std::uint32_t folder_offset = le32(&header[8]);
  const std::uint32_t flags = le32(&header[12]);
  const std::uint32_t folder_count = le32(&header[16]);
  const std::uint32_t file_count = le32(&header[20]);
  const std::uint32_t folder_names_length = le32(&header[24]);
  const std::uint32_t file_names_length = le32(&header[28]);
  if ((version != 104 && version != 105) || (flags & kFolderNames) == 0 || (flags & kFileNames) == 0) {
    return fail("Expected a Skyrim BSA with folder and file names");
  }
  if (folder_count > kMaxFolders || file_count > kMaxFiles || folder_offset < 36) return fail("Invalid BSA index size");
  const std::uint64_t record_size = version == 104 ? 16 : 24;
  const std::uint64_t records_end = std::uint64_t{folder_offset} + folder_count * record_size;
  const std::uint64_t index_end =
      records_end + folder_count + folder_names_length + 16ull * file_count + file_names_length;
  if (index_end > length || index_end > kMaxIndex) return fail("BSA name table exceeds the archive index bounds");

  // The folders' file counts.
  std::string records(static_cast<std::size_t>(folder_count * record_size), '\0');
  if (!archive.read(folder_offset, records.data(), records.size())) return fail(cannot_read);
  std::vector<std::uint32_t> counts(folder_count);
  std::uint64_t counted = 0;
  for (std::uint32_t i = 0; i < folder_count; ++i) {
    counts[i] = le32(&records[static_cast<std::size_t>(i * record_size + 8)]);
    counted += counts[i];
    if (counted > file_count) return fail("Invalid BSA file counts");
  }
  if (counted != file_count) return fail("Invalid BSA file counts");

  // The file names, one per file record in record order.
  std::string names(file_names_length, '\0');
  if (!archive.read(index_end - file_names_length, names.data(), names.size())) return fail(cannot_read);
  if (file_count > 0 && (names.empty() || names.back() != '\0')) return fail("Unterminated BSA file name table");
  std::size_t name_cursor = 0;

  // The folder blocks: each folder's name, then its file records.
  if (!archive.seek(records_end)) return fail(cannot_read);
  std::uint64_t folder_names_left = folder_names_length;
  std::array<char, 256> folder_name{};
  std::array<char, 16> record{};
  for (std::uint32_t i = 0; i < folder_count; ++i) {
    unsigned char name_length = 0;
    if (!archive.next(reinterpret_cast<char*>(&name_length), 1)) return fail(cannot_read);
    if (name_length == 0 || name_length > folder_names_left) return fail("Invalid BSA folder name length");
    folder_names_left -= name_length;
    if (!archive.next(folder_name.data(), name_length)) return fail(cannot_read);
    if (folder_name[name_length - 1] != '\0') return fail("Unterminated BSA folder name");
    const auto folder = wanted.find(ascii_lower(std::string_view(folder_name.data(), name_length - 1u)));
    for (std::uint32_t f = 0; f < counts[i]; ++f) {
      if (!archive.next(record.data(), record.size())) return fail(cannot_read);
      if (name_cursor >= names.size()) return fail("Invalid BSA file name count");
      const std::size_t name_end = names.find('\0', name_cursor);
      if (name_end == std::string::npos || name_end == name_cursor) return fail("Invalid BSA file name count");
      const std::string_view file_name(names.data() + name_cursor, name_end - name_cursor);
      name_cursor = name_end + 1;
      if (folder == wanted.end()) continue;
      const auto file = folder->second.find(ascii_lower(file_name));
      if (file == folder->second.end()) continue;
      const std::uint32_t size_word = le32(&record[8]);
      const std::uint64_t offset = le32(&record[12]);
      const std::uint32_t stored = size_word & 0x3FFFFFFFu;
      Slot& slot = requests[file->second].slot;
      if ((size_word & 0x80000000u) != 0 || stored > kMaxMember || offset < index_end || offset + stored > length || slot.found) {
        return fail("Invalid or duplicate BSA member record");
      }
      slot = Slot{.found = true,
                  .offset = offset,
                  .size = stored,
                  .compressed = ((size_word & 0x40000000u) != 0) != ((flags & kCompressedByDefault) != 0)};
    }
  }
  if (folder_names_left != 0 || names.find_first_not_of('\0', name_cursor) != std::string::npos) {
    return fail("BSA index does not match the declared name counts");
  }

  std::vector<std::string> out;
  std::uint64_t read_total = 0;
  std::uint64_t budget = kMaxTotal;
  for (const Request& request : requests) {
    const Slot& slot = request.slot;
    if (!slot.found) return fail("Missing BSA member: " + request.text);
    read_total += slot.size;
    if (read_total > kMaxTotal) return fail("BSA member reads exceed total size limit");
    std::string data(slot.size, '\0');
    if (!archive.read(slot.offset, data.data(), data.size())) return fail(cannot_read);
    std::string_view body(data);
    if ((flags & kNamesInData) != 0) {
      if (body.empty() || body.size() < 1u + static_cast<unsigned char>(body[0])) return fail("Truncated BSA member");
      body.remove_prefix(1u + static_cast<unsigned char>(body[0]));
    }
    if (slot.compressed) {
      if (version != 105) return fail("Compressed BSA v104 uses unsupported zlib");
      if (body.size() < 4) return fail("Truncated BSA member");
      const std::uint32_t expanded = le32(body.data());
      if (expanded > std::min(kMaxMember, budget)) return fail("BSA member expansion exceeds size limit");
      auto decoded = decode_lz4_frame(body.substr(4), expanded);
      if (!decoded) return fail(decoded.error());
      budget -= decoded->size();
      out.push_back(std::move(*decoded));
    } else {
      if (body.size() > budget) return fail("BSA member data exceeds total size limit");
      budget -= body.size();
      out.emplace_back(body);
    }
  }
  return out;
}

}  // namespace morvik
