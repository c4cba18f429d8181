#include "game_settings/control_map.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace morvik {
namespace {

// The first block as the game has it (with a comment and mixed spellings of hex codes), then a
// second block with an event of the same name that must never count.
const std::string kMap =
    "// Gameplay\n"
    "Forward\t0x11\t0xff\t0xff\t1\t1\t0\t0x801\n"
    "Left Attack/Block\t0xff\t0x1\t0x0009\t1\t1\t1\t0x841\n"
    "Right Attack/Block\t0xff\t0xff\t0x000a\t1\t1\t1\t0x841\n"
    "Jump\t0X39\t0xff\t0x8000\t1\t1\t1\t0x801\r\n"
    "Sneak\t0x1234567890abcdef1234\t0xff\t0x0040\t1\t1\t1\t0x801\n"
    "\n"
    "// Menu Mode\n"
    "Journal\t0x24\t0xff\t0x0010\t1\t1\t1\t0x908\n";

// A custom map: a record header, then 5-byte entries (ordinal, big-endian code).
std::string record(char type, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& entries, std::size_t extra = 0) {
  std::string bytes(1, type);
  const std::size_t length = 3 + entries.size() * 5 + extra;
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length & 0xff);
  for (const auto& [ordinal, code] : entries) {
    bytes += static_cast<char>(ordinal);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((code >> shift) & 0xff);
  }
  return bytes;
}

TEST(ControlMap, CodesFromTheColumnsMouseFirst) {
  struct Case {
    const char* event;
    std::optional<int> code;
  };
  for (const Case& c : {Case{"Forward", 17}, Case{"Left Attack/Block", 257}, Case{"Right Attack/Block", std::nullopt},
                        Case{"Jump", 0x39}, Case{"Sneak", std::nullopt} /* an overlong code reads as nothing */,
                        Case{"Journal", 0x24}, Case{"Missing", std::nullopt}}) {
    EXPECT_EQ(read_event_code(kMap, c.event, {}, {}), c.code) << c.event;
  }
  EXPECT_EQ(event_ordinal(kMap, "Forward"), 0);
  EXPECT_EQ(event_ordinal(kMap, "Jump"), 3);
  EXPECT_EQ(event_ordinal(kMap, "Journal"), std::nullopt) << "after the first blank line";
  EXPECT_EQ(parse_hex_code("0xFFFFFFFFFF"), std::nullopt);
  EXPECT_EQ(parse_hex_code("0x"), std::nullopt);
  EXPECT_EQ(parse_hex_code("-1"), std::nullopt);
}

TEST(ControlMap, TheCustomMapsCodesWinAndBadRecordsAreCut) {
  // Keyboard record: Forward (ordinal 0) on 0x2c; mouse record: Jump (ordinal 3) on button 1; a
  // third record is never read.
  const std::string bytes = record(2, {{0, 0x2c}, {2, 0x13}}) + record(2, {{3, 1}}) + record(2, {{0, 0x1e}});
  const auto bindings = parse_custom_control_map(bytes);
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(read_event_code(kMap, "Forward", bindings, bytes), 0x2c);
  EXPECT_EQ(read_event_code(kMap, "Right Attack/Block", bindings, bytes), 0x13);
  EXPECT_EQ(read_event_code(kMap, "Jump", bindings, bytes), 257);

  // A record shorter than 8 bytes has no entries; one of another type is skipped; a record that
  // says it is longer than the file is cut, and its entry that would run past the end is dropped.
  EXPECT_TRUE(parse_custom_control_map(std::string("\x02\x00\x07\x00\x00\x00\x00", 7)).empty());
  EXPECT_EQ(parse_custom_control_map(record(5, {{0, 1}}) + record(2, {{1, 0x20}})).size(), 1u);
  const std::string truncated = record(2, {{0, 0x2c}, {1, 0x1f}}).substr(0, 11);
  const auto cut = parse_custom_control_map(truncated);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].offset, 4u);
  EXPECT_TRUE(parse_custom_control_map(std::string("\x02\x00", 2)).empty());
  EXPECT_TRUE(parse_custom_control_map(std::string("\x02\x00\x01\x02\x00\x09", 6)).empty()) << "a length below 3 ends it";
}

TEST(ControlMap, BindingRewritesTheColumnsAndTheCustomMapOnlyWhenTheCodeChanges) {
  std::string text = kMap;
  std::string bytes = record(2, {{0, 0x11}}) + record(2, {{1, 0x1}});
  const auto bindings = parse_custom_control_map(bytes);

  // A mouse button: keyboard "0xff", the button in the mouse column, the rest of the line kept.
  std::string unchanged = bytes;
  EXPECT_FALSE(bind_event(text, bytes, bindings, "Left Attack/Block", 257)) << "the custom map already says 257";
  EXPECT_EQ(bytes, unchanged);
  EXPECT_NE(text.find("Left Attack/Block\t0xff\t0x1\t0x0009\t1\t1\t1\t0x841\n"), std::string::npos);

  // A key: both records of the event get their new codes, the line its new columns.
  EXPECT_TRUE(bind_event(text, bytes, bindings, "Forward", 0x2c));
  EXPECT_NE(text.find("Forward\t0x2c\t0xff\t0xff\t1\t1\t0\t0x801\n"), std::string::npos);
  EXPECT_EQ(read_event_code(text, "Forward", bindings, bytes), 0x2c);

  // Equal to the current code: the custom map stays, the line is still written in the new form.
  unchanged = bytes;
  EXPECT_FALSE(bind_event(text, bytes, bindings, "Forward", 0x2c));
  EXPECT_EQ(bytes, unchanged);
  EXPECT_FALSE(bind_event(text, bytes, bindings, "Jump", 0x39));
  EXPECT_NE(text.find("Jump\t0x39\t0xff\t0x8000\t1\t1\t1\t0x801\r\n"), std::string::npos) << "CR LF kept";

  // Events beyond the first block are rebound in the text only; unknown codes change nothing.
  const std::string before = text;
  EXPECT_FALSE(bind_event(text, bytes, bindings, "Journal", 0x25));
  EXPECT_NE(text.find("Journal\t0x25\t0xff"), std::string::npos);
  text = before;
  for (const int code : {0, 255, 264}) EXPECT_FALSE(bind_event(text, bytes, bindings, "Forward", code));
  EXPECT_EQ(text, before);
}

TEST(ControlMap, TheShippedMapBindsEveryEventThePageEdits) {
  const std::string shipped = test::read_file(std::filesystem::path(MORVIK_SOURCE_RESOURCE_DIR) / "controlmap.txt");
  for (const auto event : kGameHotkeyEvents) {
    EXPECT_TRUE(event_ordinal(shipped, event).has_value()) << event << " is in the first block";
    EXPECT_TRUE(read_event_code(shipped, event, {}, {}).has_value()) << event << " is bound";
  }
}

}  // namespace
}  // namespace morvik
