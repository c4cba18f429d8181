/*
 * Finds the file version of a Windows executable by walking its PE structure directly, without
 * calling a system API. The walk goes from the DOS header to the PE header, the resource address,
 * the section holding it, the resource tree and finally the version block, each step using the
 * position the previous one found. All input comes through ByteSource, so the same walk serves a
 * file on disk and a buffer in memory. A step that meets a failed read or an unexpected value
 * gives nullopt, and exe_version_of then stops with no version.
 */
#include "game/exe_version.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

namespace morvik {

namespace {

constexpr std::uint16_t kMzMagic = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kSubdirectoryBit = 0x80000000U;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Caps how much of the version block is read, because its size is taken from the file itself.
constexpr std::uint64_t kVersionSearchLimit = 65536;

constexpr std::uint64_t kDosHeaderSize = 64;
constexpr std::uint64_t kPeHeaderSize = 24;  // signature + file header
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kDirectoryHeaderSize = 16;
constexpr std::uint64_t kDirectoryEntrySize = 8;
constexpr std::uint64_t kDataEntrySize = 16;
constexpr std::uint64_t kFixedFileInfoPrefix = 16;  // signature, struct version, file version high, low

using Bytes = std::vector<std::uint8_t>;

// Callers check the bounds: every buffer comes from an exact read of a known size.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The buffer is allocated before the read is checked, so callers must keep the size bounded. Here
// sizes are constants, derive from 16-bit fields (at most 65535 * 40 bytes for the section table),
// or are capped by kVersionSearchLimit.
std::optional<Bytes> read_exact(const ByteSource& bytes, std::uint64_t offset, std::uint64_t size) {
  Bytes out(size);
  if (!bytes.read_at(offset, out)) return std::nullopt;
  return out;
}

struct PeHeader {
  std::uint64_t optional_header_offset = 0;
  std::uint16_t optional_header_size = 0;
  std::uint16_t section_count = 0;

  [[nodiscard]] std::uint64_t section_table_offset() const { return optional_header_offset + optional_header_size; }
};

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_pointer = 0;
};

struct DirectoryEntry {
  std::uint32_t name_or_id = 0;
  std::uint32_t offset = 0;

  [[nodiscard]] bool is_subdirectory() const { return (offset & kSubdirectoryBit) != 0; }
  // Counts from the root of the resource tree, not from the directory holding the entry: an offset
  // of 0x80000018 means a subdirectory at root + 0x18.
  [[nodiscard]] std::uint32_t target() const { return offset & ~kSubdirectoryBit; }
};

// Unlike the offsets in the directories, this address is relative to the loaded image, so it must
// go through file_offset_in before anything is read.
struct DataEntry {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

std::optional<std::uint64_t> pe_header_offset(const ByteSource& bytes) {
  const auto dos = read_exact(bytes, 0, kDosHeaderSize);
  if (!dos || le16(*dos, 0) != kMzMagic) return std::nullopt;
  // Taken as it stands: a position outside the file makes the read in read_pe_header fail.
  return le32(*dos, 60);
}

std::optional<PeHeader> read_pe_header(const ByteSource& bytes, std::uint64_t offset) {
  const auto header = read_exact(bytes, offset, kPeHeaderSize);
  if (!header || le32(*header, 0) != kPeSignature) return std::nullopt;
  return PeHeader{.optional_header_offset = offset + kPeHeaderSize,
                  .optional_header_size = le16(*header, 20),
                  .section_count = le16(*header, 6)};
}

std::optional<std::uint32_t> resource_rva(const ByteSource& bytes, const PeHeader& pe) {
  const auto optional = read_exact(bytes, pe.optional_header_offset, pe.optional_header_size);
  if (!optional || optional->size() < 2) return std::nullopt;
  std::size_t entry = 0;
  // The data directories start at 96 in PE32 and at 112 in PE32+. The resource entry is the third,
  // at 8 bytes each, which gives 96 + 16 = 112 and 112 + 16 = 128.
  switch (le16(*optional, 0)) {
    case kPe32Magic: entry = 112; break;
    case kPe32PlusMagic: entry = 128; break;
    default: return std::nullopt;
  }
  // The header declares its own size; a header too short to hold the resource entry has none.
  if (optional->size() < entry + 4) return std::nullopt;
  const std::uint32_t rva = le32(*optional, entry);
  if (rva == 0) return std::nullopt;
  return rva;
}

std::optional<Section> section_holding(const ByteSource& bytes, const PeHeader& pe, std::uint32_t rva) {
  const auto table = read_exact(bytes, pe.section_table_offset(), pe.section_count * kSectionHeaderSize);
  if (!table) return std::nullopt;
  for (std::size_t at = 0; at < table->size(); at += kSectionHeaderSize) {
    const std::uint64_t start = le32(*table, at + 12);
    // The sizes in memory and on disk can differ, so the larger one counts: with start 0x5000 and
    // sizes 0x800 and 0xA00, RVA 0x5900 still belongs to the section. The 64-bit sum below cannot
    // wrap.
    const std::uint64_t extent = std::max(le32(*table, at + 8), le32(*table, at + 16));
    if (rva >= start && rva < start + extent) return Section{le32(*table, at + 12), le32(*table, at + 20)};
  }
  return std::nullopt;
}

// Where an RVA inside the resource section lies in the file. An RVA below the section has no place
// in it; subtracting anyway would wrap around to a bogus offset.
std::optional<std::uint64_t> file_offset_in(const Section& section, std::uint32_t rva) {
  if (rva < section.virtual_address) return std::nullopt;
  // With the section at RVA 0x5000 and its data at 0x3000 in the file, RVA 0x5120 gives 0x3120.
  // There is no upper check here; a position past the end fails at the read.
  return std::uint64_t{section.raw_pointer} + (rva - section.virtual_address);
}

std::optional<std::vector<DirectoryEntry>> read_directory(const ByteSource& bytes, std::uint64_t offset) {
  const auto header = read_exact(bytes, offset, kDirectoryHeaderSize);
  if (!header) return std::nullopt;
  // Named entries and numbered entries are counted separately but stored in one run, so the sum
  // covers both.
  const std::uint64_t count = std::uint64_t{le16(*header, 12)} + le16(*header, 14);
  // One read for all entries, so a count that runs past the end fails before anything is walked.
  const auto raw = read_exact(bytes, offset + kDirectoryHeaderSize, count * kDirectoryEntrySize);
  if (!raw) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  entries.reserve(count);
  for (std::size_t at = 0; at < raw->size(); at += kDirectoryEntrySize) {
    entries.push_back({le32(*raw, at), le32(*raw, at + 4)});
  }
  return entries;
}

// A directory that cannot be read and one without a match both give nullopt.
template <typename Predicate>
std::optional<DirectoryEntry> first_entry(const ByteSource& bytes, std::uint64_t offset, Predicate&& wanted) {
  const auto entries = read_directory(bytes, offset);
  if (!entries) return std::nullopt;
  const auto found = std::ranges::find_if(*entries, wanted);
  if (found == entries->end()) return std::nullopt;
  return *found;
}

// Resource tree: type → name → language → data entry. Only the first name and language are taken.
std::optional<DataEntry> version_data_entry(const ByteSource& bytes, std::uint64_t root) {
  // The depth is fixed at three levels, so a tree whose entries point back at an earlier directory
  // cannot cause an endless walk.
  const auto type = first_entry(
      bytes, root, [](const DirectoryEntry& e) { return e.name_or_id == kVersionResourceType && e.is_subdirectory(); });
  if (!type) return std::nullopt;
  const auto name = first_entry(bytes, root + type->target(), &DirectoryEntry::is_subdirectory);
  if (!name) return std::nullopt;
  const auto language =
      first_entry(bytes, root + name->target(), [](const DirectoryEntry& e) { return !e.is_subdirectory(); });
  if (!language) return std::nullopt;
  const auto data = read_exact(bytes, root + language->target(), kDataEntrySize);
  if (!data) return std::nullopt;
  return DataEntry{le32(*data, 0), le32(*data, 4)};
}

std::optional<std::string> fixed_file_version(std::span<const std::uint8_t> block) {
  // Tries every byte offset for the signature instead of parsing the fields before it. The
  // condition keeps all four values inside the block, and a block under 16 bytes gives nothing.
  for (std::size_t at = 0; at + kFixedFileInfoPrefix <= block.size(); ++at) {
    if (le32(block, at) != kFixedFileInfoSignature) continue;
    const std::uint32_t high = le32(block, at + 8);
    const std::uint32_t low = le32(block, at + 12);
    return std::to_string(high >> 16) + '.' + std::to_string(high & 0xFFFF) + '.' + std::to_string(low >> 16) + '.' +
           std::to_string(low & 0xFFFF);
  }
  return std::nullopt;
}

// Reads through one open stream; the size is taken once so no read ever seeks past the end.
class FileBytes final : public ByteSource {
 public:
  // Any failure leaves the size at 0, so the first header read is refused and no version results.
  explicit FileBytes(const std::filesystem::path& path) {
    // Regular files only: opening a FIFO or a device named like the game would wait for ever.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    m_in.open(path, std::ios::binary);
    if (!m_in) return;
    m_in.seekg(0, std::ios::end);
    const std::streamoff end = m_in.tellg();
    if (end > 0) m_size = static_cast<std::uint64_t>(end);
  }

  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The offset is tested first so that the subtraction cannot wrap: with 100 bytes, offset 90
    // leaves 10, and a request for 20 is refused.
    if (offset > m_size || out.size() > m_size - offset) return false;
    if (out.empty()) return true;
    // A failed earlier read leaves its error state on the stream, which would make the seek fail
    // too.
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(offset));
    m_in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return m_in && static_cast<std::uint64_t>(m_in.gcount()) == out.size();
  }

 private:
  // Mutable because read_at is const yet moves the stream position; concurrent reads through one
  // object would disturb each other.
  mutable std::ifstream m_in;
  std::uint64_t m_size = 0;
};

}  // namespace

bool MemoryBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset) return false;
  std::ranges::copy(m_bytes.subspan(offset, out.size()), out.begin());
  return true;
}

std::optional<std::string> exe_version_of(const ByteSource& bytes) {
  const auto pe_offset = pe_header_offset(bytes);
  if (!pe_offset) return std::nullopt;
  const auto pe = read_pe_header(bytes, *pe_offset);
  if (!pe) return std::nullopt;
  const auto rva = resource_rva(bytes, *pe);
  if (!rva) return std::nullopt;
  const auto section = section_holding(bytes, *pe, *rva);
  if (!section) return std::nullopt;
  const auto root = file_offset_in(*section, *rva);
  if (!root) return std::nullopt;
  const auto data = version_data_entry(bytes, *root);
  if (!data) return std::nullopt;
  // The tree gives the data's address in the image, so it is converted with the same section that
  // holds the root.
  const auto data_offset = file_offset_in(*section, data->rva);
  if (!data_offset) return std::nullopt;
  // A declared size running past the end of the file fails the whole read rather than giving a
  // shortened block.
  const auto block = read_exact(bytes, *data_offset, std::min<std::uint64_t>(data->size, kVersionSearchLimit));
  if (!block) return std::nullopt;
  return fixed_file_version(*block);
}

std::optional<std::string> exe_file_version(const std::filesystem::path& exe) { return exe_version_of(FileBytes(exe)); }

}  // namespace morvik
