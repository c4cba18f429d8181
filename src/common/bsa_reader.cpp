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

// The asked-for members, each once; folder → (file → index of its request).
struct Requests {
  std::vector<Request> list;
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> wanted;
};

std::expected<Requests, std::string> parse_requests(const std::vector<std::string>& members) {
  if (members.size() > kMaxRequests) return std::unexpected(std::string("Too many requested BSA members"));
  Requests requests;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& text : members) {
    auto request = parse_request(text);
    if (!request) return std::unexpected(std::string("Invalid relative BSA member name"));
    if (!seen.emplace(request->folder, request->file).second) {
      return std::unexpected(std::string("Duplicate requested BSA member name"));
    }
    requests.wanted[request->folder][request->file] = requests.list.size();
    requests.list.push_back(std::move(*request));
  }
  return requests;
}

constexpr std::string_view kCannotRead = "Truncated BSA member";

// What the header says, checked against the archive's length and the launcher's bounds.
struct Header {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t folder_offset = 0;
  std::uint32_t folder_count = 0;
  std::uint32_t file_count = 0;
  std::uint32_t folder_names_length = 0;
  std::uint32_t file_names_length = 0;
  std::uint64_t record_size = 0;
  std::uint64_t records_end = 0;
  std::uint64_t index_end = 0;
};

std::expected<Header, std::string> read_header(Archive& archive, std::uint64_t length) {
  std::array<char, 36> raw{};
  const auto refuse = [](const char* why) { return std::unexpected(std::string(why)); };
  if (!archive.read(0, raw.data(), raw.size()) || std::memcmp(raw.data(), "BSA\0", 4) != 0) {
    return refuse("Expected a Skyrim BSA with folder and file names");
  }
  Header header{.version = le32(&raw[4]),
                .flags = le32(&raw[12]),
                .folder_offset = le32(&raw[8]),
                .folder_count = le32(&raw[16]),
                .file_count = le32(&raw[20]),
                .folder_names_length = le32(&raw[24]),
                .file_names_length = le32(&raw[28])};
  if ((header.version != 104 && header.version != 105) || (header.flags & kFolderNames) == 0 ||
      (header.flags & kFileNames) == 0) {
    return refuse("Expected a Skyrim BSA with folder and file names");
  }
  if (header.folder_count > kMaxFolders || header.file_count > kMaxFiles || header.folder_offset < 36) {
    return refuse("Invalid BSA index size");
  }
  header.record_size = header.version == 104 ? 16 : 24;
  header.records_end = std::uint64_t{header.folder_offset} + header.folder_count * header.record_size;
  header.index_end = header.records_end + header.folder_count + header.folder_names_length +
                     16ull * header.file_count + header.file_names_length;
  if (header.index_end > length || header.index_end > kMaxIndex) {
    return refuse("BSA name table exceeds the archive index bounds");
  }
  return header;
}

// The folders' file counts, from the folder records.
std::expected<std::vector<std::uint32_t>, std::string> folder_file_counts(Archive& archive, const Header& header) {
  std::string records(static_cast<std::size_t>(header.folder_count * header.record_size), '\0');
  if (!archive.read(header.folder_offset, records.data(), records.size())) return std::unexpected(std::string(kCannotRead));
  std::vector<std::uint32_t> counts(header.folder_count);
  std::uint64_t counted = 0;
  for (std::uint32_t i = 0; i < header.folder_count; ++i) {
    counts[i] = le32(&records[static_cast<std::size_t>(i * header.record_size + 8)]);
    counted += counts[i];
    if (counted > header.file_count) return std::unexpected(std::string("Invalid BSA file counts"));
  }
  if (counted != header.file_count) return std::unexpected(std::string("Invalid BSA file counts"));
  return counts;
}

// Walks the folder blocks (each folder's name, then its file records) beside the file name table
// and fills the slot of every asked-for member found.
std::expected<void, std::string> find_members(Archive& archive, const Header& header, std::uint64_t length,
                                              Requests& requests) {
  const auto refuse = [](std::string_view why) { return std::unexpected(std::string(why)); };
  const auto counts = folder_file_counts(archive, header);
  if (!counts) return std::unexpected(counts.error());
  std::string names(header.file_names_length, '\0');
  if (!archive.read(header.index_end - header.file_names_length, names.data(), names.size())) return refuse(kCannotRead);
  if (header.file_count > 0 && (names.empty() || names.back() != '\0')) return refuse("Unterminated BSA file name table");
  std::size_t name_cursor = 0;
  if (!archive.seek(header.records_end)) return refuse(kCannotRead);
  std::uint64_t folder_names_left = header.folder_names_length;
  std::array<char, 256> folder_name{};
  std::array<char, 16> record{};
  for (std::uint32_t i = 0; i < header.folder_count; ++i) {
    unsigned char name_length = 0;
    if (!archive.next(reinterpret_cast<char*>(&name_length), 1)) return refuse(kCannotRead);
    if (name_length == 0 || name_length > folder_names_left) return refuse("Invalid BSA folder name length");
    folder_names_left -= name_length;
    if (!archive.next(folder_name.data(), name_length)) return refuse(kCannotRead);
    if (folder_name[name_length - 1] != '\0') return refuse("Unterminated BSA folder name");
    const auto folder = requests.wanted.find(ascii_lower(std::string_view(folder_name.data(), name_length - 1u)));
    for (std::uint32_t f = 0; f < (*counts)[i]; ++f) {
      if (!archive.next(record.data(), record.size())) return refuse(kCannotRead);
      if (name_cursor >= names.size()) return refuse("Invalid BSA file name count");
      const std::size_t name_end = names.find('\0', name_cursor);
      if (name_end == std::string::npos || name_end == name_cursor) return refuse("Invalid BSA file name count");
      const std::string_view file_name(names.data() + name_cursor, name_end - name_cursor);
      name_cursor = name_end + 1;
      if (folder == requests.wanted.end()) continue;
      const auto file = folder->second.find(ascii_lower(file_name));
      if (file == folder->second.end()) continue;
      const std::uint32_t size_word = le32(&record[8]);
      const std::uint64_t offset = le32(&record[12]);
      const std::uint32_t stored = size_word & 0x3FFFFFFFu;
      Slot& slot = requests.list[file->second].slot;
      if ((size_word & 0x80000000u) != 0 || stored > kMaxMember || offset < header.index_end ||
          offset + stored > length || slot.found) {
        return refuse("Invalid or duplicate BSA member record");
      }
      slot = Slot{.found = true,
                  .offset = offset,
                  .size = stored,
                  .compressed = ((size_word & 0x40000000u) != 0) != ((header.flags & kCompressedByDefault) != 0)};
    }
  }
  if (folder_names_left != 0 || names.find_first_not_of('\0', name_cursor) != std::string::npos) {
    return refuse("BSA index does not match the declared name counts");
  }
  return {};
}

// The members' bytes, in the order asked, expanded where they are compressed.
Result read_found_members(Archive& archive, const Header& header, const std::vector<Request>& requests) {
  const auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  std::vector<std::string> out;
  std::uint64_t read_total = 0;
  std::uint64_t budget = kMaxTotal;
  for (const Request& request : requests) {
    const Slot& slot = request.slot;
    if (!slot.found) return fail("Missing BSA member: " + request.text);
    read_total += slot.size;
    if (read_total > kMaxTotal) return fail("BSA member reads exceed total size limit");
    std::string data(slot.size, '\0');
    if (!archive.read(slot.offset, data.data(), data.size())) return fail(std::string(kCannotRead));
    std::string_view body(data);
    if ((header.flags & kNamesInData) != 0) {
      if (body.empty() || body.size() < 1u + static_cast<unsigned char>(body[0])) return fail("Truncated BSA member");
      body.remove_prefix(1u + static_cast<unsigned char>(body[0]));
    }
    if (slot.compressed) {
      if (header.version != 105) return fail("Compressed BSA v104 uses unsupported zlib");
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

}  // namespace

Result read_bsa_members(const fs::path& path, const std::vector<std::string>& members) {
  auto requests = parse_requests(members);
  if (!requests) return std::unexpected(requests.error());
  if (members.empty()) return std::vector<std::string>{};
  std::error_code ec;
  // Only a regular file is opened: a pipe named like an archive would never answer.
  if (!fs::is_regular_file(path, ec)) return std::unexpected(ec ? ec.message() : std::string("not a regular file"));
  const std::uint64_t length = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  Archive archive(path);
  if (!archive.is_open()) return std::unexpected(std::string("cannot open the archive"));
  const auto header = read_header(archive, length);
  if (!header) return std::unexpected(header.error());
  if (auto found = find_members(archive, *header, length, *requests); !found) return std::unexpected(found.error());
  return read_found_members(archive, *header, requests->list);
}

}  // namespace morvik
