// The registry services against Windows' own registry (Wine's, in the test run): values written by
// reg.exe, as an installer or Steam would leave them, read back through the launcher's reader; the
// nxm link handler's keys under HKEY_CURRENT_USER; the machine id.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/random.hpp"
#include "platform/environment.hpp"
#include "platform/machine_id.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_handler.hpp"
#include "platform/win32/win32_registry.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::filesystem::path reg_exe() {
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  return std::filesystem::path(std::wstring(system, length)) / L"reg.exe";
}

// Runs reg.exe with `args`; true when it succeeded.
bool reg(std::vector<std::string> args) {
  const auto outcome = run_process({.program = reg_exe(), .args = std::move(args), .overall_timeout = std::chrono::seconds(60)});
  return outcome && outcome->succeeded();
}

// A key of the test's own below HKLM\SOFTWARE, removed afterwards.
class MachineKey {
 public:
  MachineKey() : m_name("SOFTWARE\\MorvikLauncherTest-" + secure_random_hex(6).value()) {}
  ~MachineKey() { (void)reg({"delete", "HKLM\\" + m_name, "/f"}); }
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  [[nodiscard]] const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

TEST(Win32Registry, ReadsTheValuesReadWritesAsStoredAndListsSubkeys) {
  MachineKey key;
  const std::string hklm = "HKLM\\" + key.name();
  ASSERT_TRUE(reg({"add", hklm, "/v", "Installed Path", "/t", "REG_SZ", "/d", "C:\\Gry\\Skyrim – Zażółć\\", "/f"}));
  ASSERT_TRUE(reg({"add", hklm, "/v", "expand", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x", "/f"}));
  ASSERT_TRUE(reg({"add", hklm, "/v", "multi", "/t", "REG_MULTI_SZ", "/d", "one\\0two", "/f"}));
  ASSERT_TRUE(reg({"add", hklm, "/v", "number", "/t", "REG_DWORD", "/d", "7", "/f"}));
  ASSERT_TRUE(reg({"add", hklm + "\\Games\\1435828767", "/v", "path", "/t", "REG_SZ", "/d", "D:\\GOG\\Skyrim", "/f"}));
  ASSERT_TRUE(reg({"add", hklm + "\\Games\\1711230643", "/f"}));

  const Win32Registry registry;
  EXPECT_EQ(registry.machine_string(key.name(), "Installed Path"), "C:\\Gry\\Skyrim – Zażółć\\");
  EXPECT_EQ(registry.machine_string(key.name(), "expand"), "%SystemRoot%\\x") << "stored, not expanded";
  EXPECT_EQ(registry.machine_string(key.name(), "multi"), "one\ntwo");
  EXPECT_EQ(registry.machine_string(key.name(), "number"), std::nullopt) << "not a string";
  EXPECT_EQ(registry.machine_string(key.name(), "missing"), std::nullopt);
  EXPECT_EQ(registry.machine_string(key.name() + "\\Nope", "path"), std::nullopt);
  EXPECT_EQ(registry.machine_string(key.name() + "\\Games\\1435828767", "path"), "D:\\GOG\\Skyrim");
  EXPECT_THAT(registry.machine_subkeys(key.name() + "\\Games"), UnorderedElementsAre("1435828767", "1711230643"));
  EXPECT_THAT(registry.machine_subkeys(key.name() + "\\Nope"), ElementsAre());
}

TEST(Win32Registry, TheMachineIdIsTheInstallationsGuid) {
  const auto id = read_machine_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id, Win32Registry().machine_string("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
  EXPECT_EQ(id->size(), 36u) << *id;
}

// The handler's keys as the shell reads them.
std::optional<std::string> user_value(const std::string& key, const char* value) {
  wchar_t data[1024];
  DWORD bytes = sizeof data;
  const std::wstring name = value != nullptr ? win32::widen(value) : std::wstring();
  if (::RegGetValueW(HKEY_CURRENT_USER, win32::widen(key).c_str(), value != nullptr ? name.c_str() : nullptr,
                     RRF_RT_REG_SZ, nullptr, data, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return win32::narrow(std::wstring_view(data, bytes / sizeof(wchar_t) - 1));
}

TEST(UrlHandler, TheSchemesKeysUnderTheCurrentUserStartTheProgramWithTheLink) {
  const std::string scheme = "morvik-test-" + secure_random_hex(4).value();
  const std::string root = "Software\\Classes\\" + scheme;
  MapEnvironment env;
  UrlHandler handler{.scheme = scheme, .id = "morvik-test", .display_name = "Morvik – linki",
                     .program = std::filesystem::path(L"C:\\Gry\\Zażółć\\MO2\\nxmhandler.exe")};
  ASSERT_TRUE(register_url_handler(handler, env));
  EXPECT_EQ(user_value(root, nullptr), "URL:Morvik – linki");
  EXPECT_EQ(user_value(root, "URL Protocol"), "");
  EXPECT_EQ(user_value(root + "\\shell\\open\\command", nullptr), "\"C:\\Gry\\Zażółć\\MO2\\nxmhandler.exe\" \"%1\"");

  // Another instance takes the links over; the same one again changes nothing.
  handler.program = L"D:\\MorvikRP\\MO2\\nxmhandler.exe";
  ASSERT_TRUE(register_url_handler(handler, env));
  ASSERT_TRUE(register_url_handler(handler, env));
  EXPECT_EQ(user_value(root + "\\shell\\open\\command", nullptr), "\"D:\\MorvikRP\\MO2\\nxmhandler.exe\" \"%1\"");

  EXPECT_FALSE(register_url_handler({.scheme = "a\\b", .id = "x", .display_name = "x", .program = "C:\\x.exe"}, env));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, win32::widen(root).c_str());
}

}  // namespace
}  // namespace morvik
