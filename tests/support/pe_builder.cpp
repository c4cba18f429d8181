/*
 * Builds small PE32 or PE32+ images in memory, with a manifest, an optional version resource and a
 * chosen number of sections ahead of .rsrc. make_plan() first fixes every offset and size; the
 * write_* functions then fill a zeroed buffer of exactly that size. pe_layout() returns the
 * offsets from the same planning step, so for equal options they fit the bytes that
 * build_pe_image() returns. Tests can use them with put_le16() and put_le32() to alter single
 * fields.
 */
#include "support/pe_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvik::test {

namespace {

// Positions in the file are multiples of the first value, addresses in memory multiples of the
// second, so a section's file offset and its virtual address differ.
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint64_t kDosHeaderSize = 64;
// The 4-byte signature plus the 20-byte COFF file header.
constexpr std::uint64_t kPeHeaderSize = 24;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint32_t kDataDirectoryCount = 16;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kLeadingSectionSize = 0x200;

constexpr std::uint32_t kVersionType = 16;
constexpr std::uint32_t kManifestType = 24;
constexpr std::uint32_t kResourceId = 1;
constexpr std::uint32_t kLanguageEnUs = 0x409;
// Set in a directory entry whose offset leads to another directory; clear when it leads to a data
// entry.
constexpr std::uint32_t kSubdirectoryBit = 0x80000000U;
constexpr std::uint64_t kDirectorySize = 16 + 8;  // header and its one entry
constexpr std::uint64_t kDataEntrySize = 16;

// VS_VERSIONINFO: a 6-byte header, the key "VS_VERSION_INFO" in UTF-16 with its terminator, padding to
// 32 bits, then VS_FIXEDFILEINFO. No string tables: readers of the file version never need them.
constexpr std::u16string_view kVersionKey = u"VS_VERSION_INFO";
// 6 header bytes, 15 characters of 2 bytes and a 2-byte terminator make 38, padded to 40.
constexpr std::uint64_t kFixedInfoOffset = 40;
constexpr std::uint64_t kFixedInfoSize = 52;
constexpr std::uint64_t kVersionBlockSize = kFixedInfoOffset + kFixedInfoSize;

constexpr std::string_view kManifest = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                       "\n"
                                       R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"/>)"
                                       "\n";

// With an alignment of 0x200, 0x201 becomes 0x400 while 0x400 stays as it is.
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A buffer of fixed size that starts as zeros, so the writers set only the fields that are not
// zero. The numeric puts go through at() and throw std::out_of_range past the end; put_text has no
// such check, so its text must fit the planned space.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint64_t size) : m_bytes(size, '\0') {}

  void put8(std::uint64_t at, std::uint8_t value) { m_bytes.at(at) = static_cast<char>(value); }
  void put16(std::uint64_t at, std::uint16_t value) { put_le(at, value, 2); }
  void put32(std::uint64_t at, std::uint32_t value) { put_le(at, value, 4); }
  void put64(std::uint64_t at, std::uint64_t value) { put_le(at, value, 8); }
  void put_text(std::uint64_t at, std::string_view text) {
    std::ranges::copy(text, m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Sizes in the headers are 32-bit; the images built here are far smaller.
  void put_size32(std::uint64_t at, std::uint64_t value) { put32(at, static_cast<std::uint32_t>(value)); }

  // Callable only on an rvalue, as it moves the buffer out and leaves the writer spent.
  [[nodiscard]] std::string take() && { return std::move(m_bytes); }

 private:
  // Lowest byte first, as PE requires: 0x8664 is stored as 64 86.
  void put_le(std::uint64_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      put8(at + static_cast<std::uint64_t>(i), static_cast<std::uint8_t>(value >> (8 * i)));
  }

  std::string m_bytes;
};

struct Leaf {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::uint64_t data = 0;  // offset inside the resource section
};

struct Section {
  std::string_view name;
  std::uint32_t characteristics = 0;
  std::uint64_t raw_pointer = 0;
  std::uint64_t raw_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint64_t virtual_size = 0;
};

// Where everything goes, worked out once so that the layout handed to tests is the one written.
struct Plan {
  PeLayout layout;
  bool pe32_plus = true;
  std::uint64_t optional_header_size = 0;
  std::uint64_t headers_size = 0;
  std::vector<Section> sections;  // .rsrc last
  std::vector<Leaf> leaves;       // sorted by type, as the resource tree requires
  std::uint32_t image_virtual_size = 0;

  // Valid only after plan_resources() has added .rsrc as the last section; before that the vector
  // is empty.
  [[nodiscard]] const Section& resources() const { return sections.back(); }
  // A 16-byte directory header and one 8-byte entry for each resource type.
  [[nodiscard]] std::uint64_t root_entries_size() const { return 16 + 8 * leaves.size(); }
  // The tree lies in the section as root, type directories, name directories, data entries. With
  // two leaves the root takes 32 bytes, the type directories start at 32 and 56, the name
  // directories at 80 and 104, and the data entries at 128 and 144, so the tree ends at 160.
  [[nodiscard]] std::uint64_t type_directory(std::size_t i) const { return root_entries_size() + kDirectorySize * i; }
  [[nodiscard]] std::uint64_t name_directory(std::size_t i) const { return type_directory(leaves.size() + i); }
  [[nodiscard]] std::uint64_t data_entry(std::size_t i) const {
    return name_directory(leaves.size()) + kDataEntrySize * i;
  }
};

std::string_view leading_section_name(int index) {
  constexpr std::array<std::string_view, 4> kNames = {".text", ".rdata", ".data", ".pdata"};
  return kNames[static_cast<std::size_t>(index) % kNames.size()];
}

std::vector<Leaf> plan_leaves(const PeOptions& options) {
  std::vector<Leaf> leaves;
  // The padding counts as part of the resource, so the data entry points at the padding and the
  // version block starts after it. Type 16 goes in before type 24 to keep the leaves sorted.
  if (options.version) leaves.push_back({kVersionType, options.padding_before_version + kVersionBlockSize, 0});
  leaves.push_back({kManifestType, kManifest.size(), 0});
  return leaves;
}

void plan_resources(Plan& plan, const PeOptions& options) {
  plan.leaves = plan_leaves(options);
  // One past the last data entry, where the resource bytes may begin. With both leaves and no
  // padding the version data takes 160 to 252, and the manifest starts at 256, the next multiple
  // of 8.
  std::uint64_t end = plan.data_entry(plan.leaves.size());
  for (auto& leaf : plan.leaves) {
    leaf.data = align_up(end, 8);
    end = leaf.data + leaf.size;
  }
  const int leading = std::max(0, options.sections_before_resources);
  for (int i = 0; i < leading; ++i) {
    const auto u = static_cast<std::uint32_t>(i);
    // The first section is marked as readable, executable code, the others as readable initialized
    // data. Each holds 0x200 bytes and so fits in one 0x1000 step of address space.
    plan.sections.push_back({leading_section_name(i), i == 0 ? 0x60000020U : 0x40000040U,
                             plan.headers_size + kLeadingSectionSize * u, kLeadingSectionSize,
                             kSectionAlignment * (u + 1), kLeadingSectionSize});
  }
  const auto index = static_cast<std::uint32_t>(leading);
  // The raw size is rounded up for the file, while the virtual size keeps the exact end of the
  // data. After two leading sections .rsrc sits 0x400 past the headers in the file and at address
  // 0x3000 in memory.
  plan.sections.push_back({".rsrc", 0x40000040U, plan.headers_size + kLeadingSectionSize * index,
                           align_up(end, kFileAlignment), kSectionAlignment * (index + 1), end});
}

Plan make_plan(const PeOptions& options) {
  Plan plan;
  plan.pe32_plus = options.bits == PeOptions::Bits::pe32_plus;
  // The fixed fields take 112 or 96 bytes, and 16 data directories of 8 bytes add 128.
  plan.optional_header_size = plan.pe32_plus ? 240 : 224;
  // The extra one is .rsrc. A negative option counts as 0 here and in plan_resources(), and the
  // two must agree or the headers would be sized for the wrong number of sections.
  const std::uint64_t section_count = static_cast<std::uint64_t>(std::max(0, options.sections_before_resources)) + 1;

  PeLayout& layout = plan.layout;
  layout.pe_header = kDosHeaderSize;
  layout.optional_header = layout.pe_header + kPeHeaderSize;
  const std::uint64_t data_directories = plan.pe32_plus ? 112 : 96;
  layout.resource_directory_entry = layout.optional_header + data_directories + 8 * kResourceDirectoryIndex;
  layout.section_table = layout.optional_header + plan.optional_header_size;
  // For PE32+ with .rsrc alone the table starts at 64 + 24 + 240 = 328 and ends at 368, so the
  // headers take 0x200 bytes. Five sections end at 528 and need 0x400.
  plan.headers_size = align_up(layout.section_table + kSectionHeaderSize * section_count, kFileAlignment);

  // Needs headers_size, from which the file offsets of the sections are counted.
  plan_resources(plan, options);
  const Section& rsrc = plan.resources();
  layout.resource_section = rsrc.raw_pointer;
  layout.resource_section_rva = rsrc.virtual_address;
  // The version leaf, when there is one, is leaf 0, hence the index in each line. Without it these
  // fields keep their defaults.
  if (options.version) {
    layout.version_name_directory = rsrc.raw_pointer + plan.type_directory(0);
    layout.version_language_directory = rsrc.raw_pointer + plan.name_directory(0);
    layout.version_data_entry = rsrc.raw_pointer + plan.data_entry(0);
    layout.version_data = rsrc.raw_pointer + plan.leaves.front().data;
    layout.version_signature = layout.version_data + options.padding_before_version + kFixedInfoOffset;
  }
  layout.image_size = rsrc.raw_pointer + rsrc.raw_size;
  // The loaded size is measured in addresses and rounded to whole memory steps, unlike image_size,
  // which is the length of the file.
  plan.image_virtual_size =
      static_cast<std::uint32_t>(align_up(rsrc.virtual_address + rsrc.virtual_size, kSectionAlignment));
  return plan;
}

void write_dos_header(ByteWriter& out, const Plan& plan) {
  out.put_text(0, "MZ");
  out.put16(2, 0x90);  // bytes on the last page
  out.put16(4, 3);     // pages
  out.put16(8, 4);     // header paragraphs
  out.put16(12, 0xFFFF);
  out.put16(16, 0xB8);
  out.put16(24, 0x40);
  // Offset 60 is where readers find the position of the PE header.
  out.put_size32(60, plan.layout.pe_header);
}

void write_pe_header(ByteWriter& out, const Plan& plan) {
  const std::uint64_t at = plan.layout.pe_header;
  // The length is given because a string_view made from the bare literal would end at the first
  // null.
  out.put_text(at, std::string_view("PE\0\0", 4));
  out.put16(at + 4, plan.pe32_plus ? 0x8664 : 0x14C);  // x64 or i386
  out.put16(at + 6, static_cast<std::uint16_t>(plan.sections.size()));
  // Readers add this size to find the section table, so it must match the value used for
  // layout.section_table.
  out.put16(at + 20, static_cast<std::uint16_t>(plan.optional_header_size));
  out.put16(at + 22, plan.pe32_plus ? 0x0022 : 0x0102);  // executable; large-address aware or 32-bit machine
}

void write_optional_header(ByteWriter& out, const Plan& plan) {
  const std::uint64_t at = plan.layout.optional_header;
  const Section& rsrc = plan.resources();
  // This magic tells readers which of the two header layouts follows.
  out.put16(at, plan.pe32_plus ? 0x20B : 0x10B);
  out.put8(at + 2, 14);  // linker version
  std::uint64_t initialized_data = 0;
  for (const auto& section : plan.sections) initialized_data += section.raw_size;
  out.put_size32(at + 8, initialized_data);
  // The image base is 8 bytes at 24 in PE32+. In PE32 it is 4 bytes at 28, as another 32-bit field
  // comes before it.
  if (plan.pe32_plus) {
    out.put64(at + 24, 0x140000000ULL);
  } else {
    out.put32(at + 28, 0x400000);
  }
  out.put32(at + 32, kSectionAlignment);
  out.put32(at + 36, kFileAlignment);
  out.put16(at + 40, 6);  // operating system version
  out.put16(at + 48, 6);  // subsystem version
  out.put32(at + 56, plan.image_virtual_size);
  out.put_size32(at + 60, plan.headers_size);
  out.put16(at + 68, 2);  // Windows GUI
  out.put16(at + 70, plan.pe32_plus ? 0x8160 : 0x8140);
  // The fields from 32 to 70 have the same place in both formats. From 72 on, the stack and heap
  // sizes take 8 or 4 bytes each, which moves the directories to 112 or 96. The directory count is
  // the last field before them.
  const std::uint64_t directories = plan.pe32_plus ? 112 : 96;
  if (plan.pe32_plus) {
    out.put64(at + 72, 0x100000);
    out.put64(at + 80, 0x1000);
    out.put64(at + 88, 0x100000);
    out.put64(at + 96, 0x1000);
  } else {
    out.put32(at + 72, 0x100000);
    out.put32(at + 76, 0x1000);
    out.put32(at + 80, 0x100000);
    out.put32(at + 84, 0x1000);
  }
  out.put32(at + directories - 4, kDataDirectoryCount);
  // The directory holds an address in memory, not a file offset.
  out.put32(plan.layout.resource_directory_entry, rsrc.virtual_address);
  out.put_size32(plan.layout.resource_directory_entry + 4, rsrc.virtual_size);
}

void write_section_table(ByteWriter& out, const Plan& plan) {
  std::uint64_t at = plan.layout.section_table;
  for (const auto& section : plan.sections) {
    // The name field has 8 bytes and its unused rest stays zero. A longer name would run into the
    // virtual size.
    out.put_text(at, section.name);
    out.put_size32(at + 8, section.virtual_size);
    out.put32(at + 12, section.virtual_address);
    out.put_size32(at + 16, section.raw_size);
    out.put_size32(at + 20, section.raw_pointer);
    out.put32(at + 36, section.characteristics);
    at += kSectionHeaderSize;
  }
}

// `target` is counted from the start of the resource section, not of the file. The flag says
// whether it is a further directory or a data entry.
void write_directory(ByteWriter& out, std::uint64_t at, std::uint32_t id, std::uint64_t target, std::uint32_t flag) {
  out.put16(at + 14, 1);  // one ID entry, no named ones
  out.put32(at + 16, id);
  out.put32(at + 20, static_cast<std::uint32_t>(target) | flag);
}

void write_resource_tree(ByteWriter& out, const Plan& plan) {
  const Section& rsrc = plan.resources();
  const std::uint64_t root = rsrc.raw_pointer;
  out.put16(root + 14, static_cast<std::uint16_t>(plan.leaves.size()));
  for (std::size_t i = 0; i < plan.leaves.size(); ++i) {
    const Leaf& leaf = plan.leaves[i];
    out.put32(root + 16 + 8 * i, leaf.type);
    out.put32(root + 20 + 8 * i, static_cast<std::uint32_t>(plan.type_directory(i)) | kSubdirectoryBit);
    write_directory(out, root + plan.type_directory(i), kResourceId, plan.name_directory(i), kSubdirectoryBit);
    write_directory(out, root + plan.name_directory(i), kLanguageEnUs, plan.data_entry(i), 0);
    // Unlike the offsets in the directories, a data entry holds an address relative to the loaded
    // image, so the section's address is added.
    out.put_size32(root + plan.data_entry(i), rsrc.virtual_address + leaf.data);
    out.put_size32(root + plan.data_entry(i) + 4, leaf.size);
  }
}

void write_version_block(ByteWriter& out, std::uint64_t at, const std::array<std::uint16_t, 4>& version) {
  out.put16(at, static_cast<std::uint16_t>(kVersionBlockSize));
  out.put16(at + 2, static_cast<std::uint16_t>(kFixedInfoSize));
  // The terminator and the padding up to offset 40 are already zero in the buffer.
  for (std::size_t i = 0; i < kVersionKey.size(); ++i) out.put16(at + 6 + 2 * i, kVersionKey[i]);
  const std::uint64_t fixed = at + kFixedInfoOffset;
  const std::uint32_t high = (std::uint32_t{version[0]} << 16) | version[1];
  const std::uint32_t low = (std::uint32_t{version[2]} << 16) | version[3];
  // The signature of VS_FIXEDFILEINFO; layout.version_signature points at this field.
  out.put32(fixed, 0xFEEF04BD);
  out.put32(fixed + 4, 0x00010000);  // structure version 1.0
  out.put32(fixed + 8, high);
  out.put32(fixed + 12, low);
  out.put32(fixed + 16, high);  // product version follows the file version
  out.put32(fixed + 20, low);
  out.put32(fixed + 24, 0x3F);     // flags mask
  out.put32(fixed + 32, 0x40004);  // NT, Win32
  out.put32(fixed + 36, 1);        // application
}

void write_resource_data(ByteWriter& out, const Plan& plan, const PeOptions& options) {
  const std::uint64_t root = plan.resources().raw_pointer;
  for (const Leaf& leaf : plan.leaves) {
    if (leaf.type == kVersionType) {
      // options.version holds a value here, since plan_leaves() adds a leaf of this type only when
      // it does.
      write_version_block(out, root + leaf.data + options.padding_before_version, *options.version);
    } else {
      out.put_text(root + leaf.data, kManifest);
    }
  }
}

}  // namespace

PeLayout pe_layout(const PeOptions& options) { return make_plan(options).layout; }

std::string build_pe_image(const PeOptions& options) {
  const Plan plan = make_plan(options);
  ByteWriter out(plan.layout.image_size);
  write_dos_header(out, plan);
  write_pe_header(out, plan);
  write_optional_header(out, plan);
  write_section_table(out, plan);
  write_resource_tree(out, plan);
  write_resource_data(out, plan, options);
  return std::move(out).take();
}

void write_pe_image(const std::filesystem::path& path, const PeOptions& options) {
  write_file(path, build_pe_image(options));
}

// Overwrites bytes in place, lowest first, and leaves the image's length alone. An offset past the
// end throws std::out_of_range, though bytes before that point may already have changed.
void put_le16(std::string& image, std::uint64_t at, std::uint16_t value) {
  for (std::uint64_t i = 0; i < 2; ++i) image.at(at + i) = static_cast<char>(value >> (8 * i));
}

void put_le32(std::string& image, std::uint64_t at, std::uint32_t value) {
  for (std::uint64_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<char>(value >> (8 * i));
}

}  // namespace morvik::test
