/*
 * Checks the reader that finds the file version in a Windows executable, and the bounds of the
 * byte source it reads through. A valid image is built in memory, the matching layout says where
 * its structures lie, and small helpers overwrite a field or cut the end off. Each damaged image
 * goes through the reader from memory or from disk, and the result must be the version or nothing,
 * never a crash or a wrong number. The last test wraps the source in a counter to limit how much
 * of a large file may be read.
 */
#include "game/exe_version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/pe_builder.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using test::PeOptions;
using Bits = PeOptions::Bits;
using Version = std::array<std::uint16_t, 4>;

// Counted from the start of the version data: the reader looks for the signature within this many
// bytes and no further.
constexpr std::uint64_t kSearchWindow = 65536;
// Four words of 4 bytes: the signature, the structure version, and the high and low halves of the
// file version.
constexpr std::uint64_t kFixedInfoPrefix = 16;  // the signature and the two file-version words must fit
constexpr std::uint64_t kSectionHeaderSize = 40;
// In a resource directory entry the top bit of the offset says that it leads to another directory;
// without it the offset leads to a data entry. The other 31 bits count from the start of the
// resource tree.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000U;

// The result is only a view, so the string must outlive it and must not be resized meanwhile.
std::span<const std::uint8_t> as_bytes(const std::string& image) {
  return {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
}

std::optional<std::string> version_in_memory(const std::string& image) {
  return exe_version_of(MemoryBytes(as_bytes(image)));
}

// Takes its own copy, so one image can serve many cases. The size must not exceed the image,
// because resize would then append zeros instead of cutting.
std::string cut(std::string image, std::uint64_t size) {
  image.resize(size);
  return image;
}

std::string patched16(std::string image, std::uint64_t at, std::uint16_t value) {
  test::put_le16(image, at, value);
  return image;
}

std::string patched32(std::string image, std::uint64_t at, std::uint32_t value) {
  test::put_le32(image, at, value);
  return image;
}

// Padding that puts the last byte the reader needs at `end` bytes into the version resource.
std::uint32_t padding_ending_signature_at(std::uint64_t end) {
  // The signature's distance from the start of the version data is measured on an image without
  // padding, and padding pushes it back byte for byte. If that distance were 40, an end at 65536
  // would need 65536 - 16 - 40 = 65480 bytes of padding.
  const test::PeLayout plain = test::pe_layout(PeOptions{});
  const std::uint64_t signature_in_data = plain.version_signature - plain.version_data;
  return static_cast<std::uint32_t>(end - kFixedInfoPrefix - signature_in_data);
}

enum class Source { memory, file, folder };

// A case read from memory must have an image, because version_from dereferences it unchecked. Only
// the file and folder cases may leave it out.
struct Case {
  std::string name;
  std::optional<std::string> image;  // none: nothing at the path
  Source source = Source::memory;
  std::optional<std::string> expected;
};

// A folder case creates a directory under the executable's own name. A file case without an image
// creates nothing, so even the parent folder is missing.
std::optional<std::string> version_from(const Case& c, const std::filesystem::path& path) {
  switch (c.source) {
    case Source::memory: return version_in_memory(*c.image);
    case Source::folder: std::filesystem::create_directories(path); break;
    case Source::file:
      if (c.image) test::write_file(path, *c.image);
      break;
  }
  return exe_file_version(path);
}

TEST(ExeVersion, ReadsTheFileVersionOrNothing) {
  const PeOptions plain;
  const std::string image = test::build_pe_image(plain);
  const test::PeLayout at = test::pe_layout(plain);
  // A resource directory has a 16-byte header with the count of named entries at 12 and of
  // numbered entries at 14. The first entry follows, its name or id at 16 and its offset at 20,
  // which is why the cases patch root + 12, + 14 and + 20.
  const std::uint64_t root = at.resource_section;
  const std::uint32_t inside = padding_ending_signature_at(kSearchWindow);
  const PeOptions after_text{.sections_before_resources = 1};
  const std::string text_then_resources = test::build_pe_image(after_text);
  const test::PeLayout text_at = test::pe_layout(after_text);
  // Within a section header the virtual size is at 8, the virtual address at 12 and the raw data
  // offset at 20. A section's end is exclusive, so an address equal to the end of .text belongs to
  // .rsrc; a test that included the end would pick the wrong section.
  const std::uint64_t text_header = text_at.section_table;
  const std::uint64_t resource_header = text_at.section_table + kSectionHeaderSize;
  // .text moved to end exactly where .rsrc starts, with its raw data at 0 so that claiming the
  // resource RVA for .text would find no resource tree.
  const std::string text_ending_at_resources = patched32(
      patched32(text_then_resources, text_header + 12, text_at.resource_section_rva - 0x200), text_header + 20, 0);

  // Some offsets come from the PE format. The header offset is stored at 60, and 0xFFFFFFF0 would
  // wrap in 32-bit sums. The optional header's size is at pe_header + 20. In a 64-bit image its
  // directories start at 112 with 8 bytes each and resources are the third, so that entry spans
  // 128 to 136 and a size of 130 covers only part of it. The padding cases differ by one byte on
  // purpose: the fixed info fits when it ends at exactly 65536 and is not found at 65537.
  const std::vector<Case> cases = {
      {"64-bit image", image, Source::file, "1.6.1170.0"},
      {"32-bit image", test::build_pe_image({.bits = Bits::pe32, .version = Version{1, 2, 3, 4}}), Source::memory,
       "1.2.3.4"},
      {"Steam 1.7.104", test::build_pe_image({.version = Version{1, 7, 104, 0}}), Source::memory, "1.7.104.0"},
      {"GOG 1.6.1179", test::build_pe_image({.version = Version{1, 6, 1179, 0}}), Source::memory, "1.6.1179.0"},
      {"largest numbers", test::build_pe_image({.version = Version{65535, 65535, 65535, 65535}}), Source::memory,
       "65535.65535.65535.65535"},
      {"resources after other sections", test::build_pe_image({.sections_before_resources = 3}), Source::file,
       "1.6.1170.0"},
      {"32-bit, resources after other sections",
       test::build_pe_image({.bits = Bits::pe32, .sections_before_resources = 2}), Source::memory, "1.6.1170.0"},
      {"section ending where the resources begin", text_ending_at_resources, Source::memory, "1.6.1170.0"},
      {"resource section without a virtual size", patched32(text_then_resources, resource_header + 8, 0),
       Source::memory, "1.6.1170.0"},
      {"no version resource", test::build_pe_image({.version = std::nullopt}), Source::memory, std::nullopt},
      {"fixed info ends exactly at 64 KiB", test::build_pe_image({.padding_before_version = inside}), Source::memory,
       "1.6.1170.0"},
      {"fixed info ends one byte past 64 KiB", test::build_pe_image({.padding_before_version = inside + 1}),
       Source::memory, std::nullopt},
      {"signature wholly past 64 KiB", test::build_pe_image({.padding_before_version = inside + 64}), Source::memory,
       std::nullopt},
      {"resource RVA outside every section", patched32(image, at.resource_directory_entry, 0x00F00000), Source::memory,
       std::nullopt},
      {"resource RVA zero", patched32(image, at.resource_directory_entry, 0), Source::memory, std::nullopt},
      {"ROM optional-header magic", patched16(image, at.optional_header, 0x107), Source::memory, std::nullopt},
      {"optional header too short for the resource entry", patched16(image, at.pe_header + 20, 130), Source::memory,
       std::nullopt},
      {"optional header of size zero", patched16(image, at.pe_header + 20, 0), Source::memory, std::nullopt},
      {"not MZ", patched16(image, 0, 0x4D5A), Source::memory, std::nullopt},
      {"NE instead of PE", patched32(image, at.pe_header, 0x0000454E), Source::memory, std::nullopt},
      {"header offset near 4 GiB", patched32(image, 60, 0xFFFFFFF0), Source::memory, std::nullopt},
      {"version type entry without a subdirectory",
       patched32(image, root + 20, static_cast<std::uint32_t>(at.version_name_directory - root)), Source::memory,
       std::nullopt},
      {"root entries all counted as named", patched16(patched16(image, root + 12, 2), root + 14, 0), Source::memory,
       "1.6.1170.0"},
      {"name entry with its subdirectory bit clear",
       patched32(image, at.version_name_directory + 20,
                 static_cast<std::uint32_t>(at.version_language_directory - root)),
       Source::memory, std::nullopt},
      {"language entry leading to a further directory",
       patched32(image, at.version_language_directory + 20,
                 static_cast<std::uint32_t>(at.version_data_entry - root) | kSubdirectoryBit),
       Source::memory, std::nullopt},
      {"root entry count running past the file", patched16(image, root + 14, 0xFFFF), Source::memory, std::nullopt},
      {"version data below the resource section", patched32(image, at.version_data_entry, at.resource_section_rva - 8),
       Source::memory, std::nullopt},
      {"cut inside the MZ header", cut(image, 2), Source::memory, std::nullopt},
      {"cut after the MZ header", cut(image, at.pe_header), Source::memory, std::nullopt},
      {"cut inside the PE header", cut(image, at.pe_header + 12), Source::memory, std::nullopt},
      {"cut inside the optional header", cut(image, at.optional_header + 130), Source::memory, std::nullopt},
      {"cut inside the section table", cut(image, at.section_table + 20), Source::file, std::nullopt},
      {"cut inside the resource directory", cut(image, root + 20), Source::memory, std::nullopt},
      {"cut inside the data entry", cut(image, at.version_data_entry + 6), Source::memory, std::nullopt},
      {"cut inside the version block", cut(image, at.version_signature + 12), Source::file, std::nullopt},
      {"empty file", std::string(), Source::file, std::nullopt},
      {"missing file", std::nullopt, Source::file, std::nullopt},
      {"folder in place of the file", std::nullopt, Source::folder, std::nullopt},
  };

  test::TempDir dir;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, so a file or directory made for one cannot be found by the
    // next.
    EXPECT_EQ(version_from(c, dir / ("case" + std::to_string(index++)) / "SkyrimSE.exe"), c.expected);
  }
}

// A read succeeds only if the whole range lies inside the data. Zero bytes at offset 10, the very
// end, are allowed, but at 11 even an empty read fails.
TEST(ExeVersion, MemoryReadsAreExactOrFail) {
  const std::string text = "0123456789";
  const MemoryBytes bytes(as_bytes(text));
  // Near the top of the range offset plus size wraps: kFar - 4 + 8 gives 3, which would pass a
  // plain comparison with the length 10. The check therefore must not rely on that sum.
  constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
  struct Read {
    std::uint64_t offset;
    std::size_t size;
    std::optional<std::string> expected;
  };
  const std::vector<Read> reads = {
      {0, 10, "0123456789"},
      {9, 1, "9"},
      {10, 0, ""},
      {10, 1, std::nullopt},
      {3, 8, std::nullopt},
      {11, 0, std::nullopt},
      {kFar, 1, std::nullopt},
      {kFar - 4, 8, std::nullopt},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    // The filler is a character that does not occur in the text, so a read that reports success
    // without filling the buffer is noticed.
    std::vector<std::uint8_t> out(r.size, '?');
    const bool ok = bytes.read_at(r.offset, out);
    EXPECT_EQ(ok ? std::optional<std::string>(std::string(out.begin(), out.end())) : std::nullopt, r.expected);
  }
}

// Counts what the reader asks for, to show that a large executable is never read whole.
class CountingBytes final : public ByteSource {
 public:
  // Keeps a reference, so the wrapped source must outlive this object.
  explicit CountingBytes(const ByteSource& inner) : m_inner(inner) {}
  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Counted before the call is passed on, so refused reads are included in the totals.
    m_total += out.size();
    m_largest = std::max<std::uint64_t>(m_largest, out.size());
    return m_inner.read_at(offset, out);
  }
  [[nodiscard]] std::uint64_t total() const { return m_total; }
  [[nodiscard]] std::uint64_t largest() const { return m_largest; }

 private:
  const ByteSource& m_inner;
  // Mutable because read_at is const in the interface, and counting does not change the bytes it
  // delivers.
  mutable std::uint64_t m_total = 0;
  mutable std::uint64_t m_largest = 0;
};

TEST(ExeVersion, ReadsNoMoreThanTheHeadersAndOneWindow) {
  struct Resource {
    std::uint32_t padding;
    std::optional<std::string> expected;
  };
  // The first image has the version at the very end of the window, so the whole window is needed.
  // The second puts 4 MiB (4 << 20 = 4194304 bytes) before it, and the reader must give up instead
  // of reading on.
  for (const Resource& c :
       {Resource{padding_ending_signature_at(kSearchWindow), "1.6.1170.0"}, Resource{4U << 20, std::nullopt}}) {
    SCOPED_TRACE(c.padding);
    const std::string image = test::build_pe_image({.padding_before_version = c.padding});
    const MemoryBytes memory(as_bytes(image));
    const CountingBytes counting(memory);
    EXPECT_EQ(exe_version_of(counting), c.expected);
    // The largest request is exactly one window. The total stays below 65536 + 1024 = 66560, which
    // leaves less than 1 KiB for headers and directories and rules out a second window.
    EXPECT_EQ(counting.largest(), kSearchWindow);
    EXPECT_LT(counting.total(), kSearchWindow + 1024);
  }
}

}  // namespace
}  // namespace morvik
