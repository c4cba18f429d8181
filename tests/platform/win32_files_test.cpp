#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/win32/win32_path.hpp"

namespace morvik::win32 {
// In win32_files.cpp; shortens the wait for other programs' handles so a give-up is quick to see.
void set_sharing_retry_budget_for_tests(std::chrono::milliseconds budget);
}  // namespace morvik::win32

namespace morvik {
namespace {

using std::filesystem::path;
using win32::win32_path;

const std::string kPolishName = "Zbroja \xc5\x81ucznika.esp";  // "Zbroja Łucznika.esp" in UTF-8

// Wine keeps a file's ACEs but not the flag that shields them from the folder's, and calls no
// CopyFileExW progress routine; where a check cannot hold there, it checks what Wine shows.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool is_there(const path& file) { return ::GetFileAttributesW(win32_path(file).c_str()) != INVALID_FILE_ATTRIBUTES; }

void make_folder(const path& folder) {
  ASSERT_TRUE(::CreateDirectoryW(win32_path(folder).c_str(), nullptr)) << ::GetLastError();
}

void put(const path& file, std::string_view bytes) {
  const HANDLE out =
      ::CreateFileW(win32_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD put = 0;
  EXPECT_TRUE(::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
  EXPECT_EQ(put, bytes.size());
  ::CloseHandle(out);
}

// Read without read_text_file, so its tests do not lean on it.
std::string content(const path& file) {
  const HANDLE in = ::CreateFileW(win32_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(in, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(in);
  return text;
}

FILETIME write_time(const path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(win32_path(file).c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

// Removes a tree, leaving links' targets alone and read-only files not in the way.
void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW(win32_path(path(folder + L"\\*")).c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = win32_path(path(folder + L"\\" + name));
      const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (is_folder && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) remove_tree(folder + L"\\" + name);
      ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      is_folder ? ::RemoveDirectoryW(full.c_str()) : ::DeleteFileW(full.c_str());
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(win32_path(path(folder)).c_str());
}

// A fresh folder under the user's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, base);
    m_path = path(std::wstring(base) + L"morvik-files-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter++));
    ::CreateDirectoryW(win32_path(m_path).c_str(), nullptr);
  }
  ~TempFolder() { remove_tree(m_path.native()); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const path& get() const { return m_path; }
  [[nodiscard]] path operator/(const std::wstring& name) const { return m_path / name; }

 private:
  path m_path;
};

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> buffer(512);
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &need);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Who the DACL of a file lets in, and whether it stands alone (nothing inherited from the folder).
struct DaclView {
  bool read = false;
  bool protected_from_folder = false;
  std::vector<std::wstring> allowed;  // SIDs of the allow entries, sorted
};

DaclView dacl_of(const path& file) {
  DaclView view;
  const HANDLE handle = ::CreateFileW(win32_path(file).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return view;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    view.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    view.protected_from_folder = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        view.allowed.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
      }
    }
    std::sort(view.allowed.begin(), view.allowed.end());
    ::LocalFree(descriptor);
  }
  ::CloseHandle(handle);
  return view;
}

// Holds `file` open the way a scanner or the game does: shared for reading and writing but not for
// deletion, which is what a rename over it needs.
HANDLE hold_open(const path& file) {
  return ::CreateFileW(win32_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether Wine (or Windows) refuses a rename over a file held as hold_open() holds it; Wine does not
// always, and then the waiting cannot be seen.
bool renames_over_held_files_fail(const TempFolder& dir) {
  put(dir / L"probe-target", "a");
  put(dir / L"probe-source", "b");
  const HANDLE held = hold_open(dir / L"probe-target");
  const bool refused = !::MoveFileExW(win32_path(dir / L"probe-source").c_str(),
                                      win32_path(dir / L"probe-target").c_str(), MOVEFILE_REPLACE_EXISTING);
  ::CloseHandle(held);
  ::DeleteFileW(win32_path(dir / L"probe-source").c_str());
  ::DeleteFileW(win32_path(dir / L"probe-target").c_str());
  return refused;
}

TEST(Win32Path, AbsoluteWithBackslashesAndPrefixedOnlyWhenLong) {
  wchar_t cwd[MAX_PATH + 1] = {};
  ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  std::wstring here = cwd;
  if (here.back() != L'\\') here += L'\\';
  const std::wstring long_name(300, L'x');
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {L"Data/Skyrim.esm", here + L"Data\\Skyrim.esm"},
      {L"C:/Games/Skyrim/../Morvik/launcher.json", L"C:\\Games\\Morvik\\launcher.json"},
      {L"C:\\Games\\" + long_name, L"\\\\?\\C:\\Games\\" + long_name},
      {L"C:/Games/./" + long_name, L"\\\\?\\C:\\Games\\" + long_name},
      {L"\\\\nas\\games\\" + long_name, L"\\\\?\\UNC\\nas\\games\\" + long_name},
      {L"\\\\?\\C:\\Games\\" + long_name, L"\\\\?\\C:\\Games\\" + long_name},  // never twice
      {L"\\\\?\\UNC\\nas\\games\\" + long_name, L"\\\\?\\UNC\\nas\\games\\" + long_name},
  };
  for (const auto& c : cases) EXPECT_EQ(win32_path(path(c.given)), c.expected) << path(c.given).string();
}

TEST(Win32AtomicWrite, ReplacesWholeAndRestrictsAccessToTheUser) {
  const TempFolder dir;
  const path target = dir / L"session.json";
  const path temp = dir / L"session.json.tmp";
  put(target, "an older and much longer content");
  put(temp, "stale");
  ::SetFileAttributesW(win32_path(temp).c_str(), FILE_ATTRIBUTE_READONLY);  // a leftover that is in the way

  ASSERT_TRUE(write_file_atomic(target, temp, "{}", FileAccess::owner_only).has_value());
  EXPECT_EQ(content(target), "{}");
  EXPECT_FALSE(is_there(temp));
  const DaclView dacl = dacl_of(target);
  ASSERT_TRUE(dacl.read);
  EXPECT_TRUE(dacl.protected_from_folder || under_wine());
  std::vector<std::wstring> user_and_system = {current_user_sid(), L"S-1-5-18"};
  std::sort(user_and_system.begin(), user_and_system.end());
  EXPECT_EQ(dacl.allowed, user_and_system);

  // keep_existing: the target's own DACL (here one that also lets everyone read) goes over.
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR old = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(win32_path(target).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &old_dacl, nullptr, &old),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W everyone{};
  ::BuildExplicitAccessWithNameW(&everyone, const_cast<wchar_t*>(L"EVERYONE"), GENERIC_READ, GRANT_ACCESS,
                                 NO_INHERITANCE);
  PACL wider = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &everyone, old_dacl, &wider), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(win32_path(target).c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    wider, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(wider);
  ::LocalFree(old);
  const DaclView before = dacl_of(target);
  ASSERT_TRUE(write_file_atomic(target, temp, "{\"b\":2}", FileAccess::keep_existing).has_value());
  EXPECT_EQ(content(target), "{\"b\":2}");
  const DaclView after = dacl_of(target);
  EXPECT_EQ(after.allowed, before.allowed);
  EXPECT_NE(std::find(after.allowed.begin(), after.allowed.end(), L"S-1-1-0"), after.allowed.end());
  EXPECT_TRUE(after.protected_from_folder || under_wine());

  // A file the user made read-only is left as it is (Windows refuses to replace it; Wine replaces
  // it, so there this cannot be seen).
  ::SetFileAttributesW(win32_path(target).c_str(), FILE_ATTRIBUTE_READONLY);
  if (!under_wine()) {
    const auto read_only = write_file_atomic(target, temp, "{}", FileAccess::standard);
    ASSERT_FALSE(read_only.has_value());
    EXPECT_NE(read_only.error().find("cannot replace"), std::string::npos) << read_only.error();
    EXPECT_EQ(content(target), "{\"b\":2}");
    EXPECT_FALSE(is_there(temp));
  }

  const auto missing =
      write_file_atomic(dir / L"no" / L"x.json", dir / L"no" / L"x.json.tmp", "{}", FileAccess::standard);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot create"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("x.json.tmp"), std::string::npos) << missing.error();
}

TEST(Win32AtomicWrite, WaitsOutAHolderOfTheTargetAndGivesUpOnOneThatStays) {
  const TempFolder dir;
  if (!renames_over_held_files_fail(dir)) GTEST_SKIP() << "this Wine replaces files that are held open";
  struct Case {
    const char* name;
    bool holder_closes;
    std::chrono::milliseconds budget;
  };
  const std::vector<Case> cases = {
      {"the holder closes after 100 ms", true, std::chrono::milliseconds(2000)},
      {"the holder never closes", false, std::chrono::milliseconds(50)},
  };
  for (const auto& c : cases) {
    win32::set_sharing_retry_budget_for_tests(c.budget);
    const path target = dir / L"SkyrimPrefs.ini";
    const path temp = dir / L"SkyrimPrefs.ini.tmp";
    put(target, "old");
    const HANDLE held = hold_open(target);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread closer;
    if (c.holder_closes) {
      closer = std::thread([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::CloseHandle(held);
      });
    }
    const auto written = write_file_atomic(target, temp, "new", FileAccess::standard);
    if (closer.joinable()) closer.join();
    if (!c.holder_closes) ::CloseHandle(held);
    if (c.holder_closes) {
      EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error();
      EXPECT_EQ(content(target), "new") << c.name;
    } else {
      ASSERT_FALSE(written.has_value()) << c.name;
      EXPECT_NE(written.error().find("cannot replace"), std::string::npos) << written.error();
      EXPECT_NE(written.error().find("SkyrimPrefs.ini"), std::string::npos) << written.error();
      EXPECT_EQ(content(target), "old") << c.name;
    }
    EXPECT_FALSE(is_there(temp)) << c.name;
  }
  win32::set_sharing_retry_budget_for_tests(std::chrono::milliseconds(2000));
}

TEST(Win32ReadTextFile, ReadsRegularFilesOnly) {
  const TempFolder dir;
  const std::string bytes("line one\r\n\0binary\xff", 19);
  put(dir / L"Skyrim.ini", bytes);
  make_folder(dir / L"Data");
  const std::vector<std::pair<path, std::optional<std::string>>> cases = {
      {dir / L"Skyrim.ini", bytes},
      {dir / L"missing.ini", std::nullopt},
      {dir / L"Data", std::nullopt},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(read_text_file(file), expected) << file.string();
}

TEST(Win32CopyFileWhole, CopiesTheBytesAndTimeAndLeavesNothingBehindOnCancel) {
  const TempFolder dir;
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  const path from = dir / L"Skyrim - Textures0.bsa";
  put(from, bytes);
  {
    const HANDLE file = ::CreateFileW(win32_path(from).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const FILETIME when{0x2A3B4C00, 0x01DA0000};  // late 2023, whole seconds aside
    ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &when));
    ::CloseHandle(file);
  }
  make_folder(dir / L"copy");
  const path to = dir / L"copy" / L"Skyrim - Textures0.bsa";
  const path temp = path(to.native() + L".morvik-kveld-tmp");

  // Both ways: CopyFileExW, and through the buffer when a reader goes along.
  for (const bool reading_along : {false, true}) {
    SCOPED_TRACE(reading_along ? "reading along" : "CopyFileExW");
    put(to, "an older copy");
    ::SetFileAttributesW(win32_path(to).c_str(), FILE_ATTRIBUTE_READONLY);  // replaced all the same
    std::uint64_t reported = 0;
    std::string seen;
    const auto on_bytes = [&](std::uint64_t piece) {
      reported += piece;
      return true;
    };
    const auto on_data = [&](std::string_view piece) { seen.append(piece); };
    const auto copied =
        reading_along ? copy_file_whole(from, to, on_bytes, on_data) : copy_file_whole(from, to, on_bytes);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_TRUE(content(to) == bytes);
    EXPECT_EQ(reported, bytes.size());
    if (reading_along) {
      EXPECT_TRUE(seen == bytes);
    }
    const FILETIME copied_time = write_time(to);
    const FILETIME source_time = write_time(from);
    EXPECT_EQ(::CompareFileTime(&copied_time, &source_time), 0);
    EXPECT_FALSE(is_there(temp));

    // Stopped at the first piece: the target keeps what it had, and no temporary file stays.
    put(to, "an older copy");
    const auto stop = [](std::uint64_t) { return false; };
    const auto cancelled = reading_along ? copy_file_whole(from, to, stop, on_data) : copy_file_whole(from, to, stop);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_EQ(content(to), "an older copy");
    EXPECT_FALSE(is_there(temp));
  }

  EXPECT_FALSE(copy_file_whole(dir / L"missing.bsa", dir / L"copy" / L"missing.bsa").has_value());
  EXPECT_FALSE(is_there(dir / L"copy" / L"missing.bsa"));

  // A link is never followed out of the source (where this system lets us make one).
  const path link = dir / L"link.bsa";
  if (::CreateSymbolicLinkW(win32_path(link).c_str(), win32_path(from).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      (::GetFileAttributesW(win32_path(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    EXPECT_FALSE(copy_file_whole(link, dir / L"copy" / L"link.bsa").has_value());
    EXPECT_FALSE(is_there(dir / L"copy" / L"link.bsa"));
  }
}

TEST(Win32ListRegularFiles, ListsTheTreeWithUtf8NamesAndSizes) {
  const TempFolder dir;
  const std::wstring polish = L"Zbroja \u0141ucznika.esp";
  make_folder(dir / L"Data");
  make_folder(dir / L"Data" / L"Meshes");
  make_folder(dir / L"Data" / L"Meshes" / L"empty");
  put(dir / L"Data" / polish, "TES4");
  put(dir / L"Data" / L"Meshes" / L"sword.nif", "0123456789");
  put(dir / L"readme.txt", "");
  if (::CreateSymbolicLinkW(win32_path(dir / L"Data" / L"link.esp").c_str(), win32_path(dir / L"readme.txt").c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // Where links can be made (Windows in developer mode; Wine reports success and makes none),
    // they are neither listed nor followed.
    ::CreateSymbolicLinkW(win32_path(dir / L"loop").c_str(), win32_path(dir.get()).c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  }

  auto listed = list_regular_files(dir.get());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& file : *listed) got.emplace_back(file.relative, file.size);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"Data/Meshes/sword.nif", 10}, {"Data/" + kPolishName, 4}, {"readme.txt", 0}};
  EXPECT_EQ(got, expected);

  EXPECT_EQ(list_regular_files(dir / L"missing"), std::nullopt);
  EXPECT_EQ(list_regular_files(dir / L"readme.txt"), std::nullopt);
}

TEST(Win32RenameNoReplace, MovesOnlyToAFreeName) {
  const TempFolder dir;
  put(dir / L"a.esp", "a");
  put(dir / L"b.esp", "b");
  const auto refused = rename_no_replace(dir / L"a.esp", dir / L"b.esp");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(content(dir / L"a.esp"), "a");
  EXPECT_EQ(content(dir / L"b.esp"), "b");

  ASSERT_TRUE(rename_no_replace(dir / L"a.esp", dir / L"c.esp").has_value());
  EXPECT_FALSE(is_there(dir / L"a.esp"));
  EXPECT_EQ(content(dir / L"c.esp"), "a");
}

// The stored spelling of one entry, and nothing for a name that only a wildcard, a trailing dot or
// a short name would match (the search behind it reads "<", ">", "\"", "*" and "?" as wildcards).
TEST(Win32StoredEntryName, TheEntryAsStoredAndNeverAnotherOne) {
  const TempFolder dir;
  put(dir / L"Skyrim.esm", "m");
  put(dir / L"Zbroja \u0141ucznika.esp", "p");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Skyrim.esm", "Skyrim.esm"},
      {"SKYRIM.ESM", "Skyrim.esm"},
      {"zbroja \xc5\x82ucznika.ESP", "Zbroja \xc5\x81ucznika.esp"},
      {"Skyrim<", std::nullopt},
      {"Skyrim.es?", std::nullopt},
      {"*.esm", std::nullopt},
      {"Skyrim\".esm", std::nullopt},
      {"Skyrim.esm.", std::nullopt},
      {"Skyrim.esm ", std::nullopt},
      {"SKYRIM~1.ESM", std::nullopt},
      {"missing.esp", std::nullopt},
  };
  for (const auto& [name, stored] : cases) EXPECT_EQ(stored_entry_name(dir.get(), name), stored) << name;
}

// Wine opens long paths without the prefix as well, so there this shows only that the prefixed
// forms work; the Win32Path table shows where the prefix goes.
TEST(Win32LongPaths, WriteReadCopyAndListBeyondTheClassicLimit) {
  const TempFolder dir;
  path deep = dir.get();
  std::string relative;
  for (int i = 0; i < 6; ++i) {
    const std::wstring part = L"Mod Organizer folder with a long name " + std::to_wstring(i);
    deep /= part;
    relative += std::string(part.begin(), part.end()) + "/";
    make_folder(deep);
  }
  const path file = deep / L"Zbroja \u0141ucznika.esp";
  ASSERT_GT(file.native().size(), 260u);

  ASSERT_TRUE(write_file_atomic(file, path(file.native() + L".tmp"), "TES4 plugin", FileAccess::standard).has_value());
  EXPECT_EQ(read_text_file(file), "TES4 plugin");
  const auto copied = copy_file_whole(file, deep / L"copy.esp");
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(read_text_file(deep / L"copy.esp"), "TES4 plugin");
  ASSERT_TRUE(rename_no_replace(deep / L"copy.esp", deep / L"moved.esp").has_value());

  auto listed = list_regular_files(dir.get());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.relative);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{relative + kPolishName, relative + "moved.esp"}));
}

TEST(Win32FileLock, ExcludesASecondTakerUntilReleased) {
  const TempFolder dir;
  const path lock_path = dir / L"launcher.lock";
  auto first = lock_file_exclusive(lock_path);
  ASSERT_TRUE(first.has_value()) << first.error();

  // Another handle on the file cannot take it now.
  const HANDLE other = ::CreateFileW(win32_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED whole{};
  EXPECT_FALSE(::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
  ::CloseHandle(other);

  // A second taker waits, and has it once the first lets go.
  std::atomic<bool> taken{false};
  std::thread second([&] {
    auto lock = lock_file_exclusive(lock_path);
    taken = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken) << "taken while the first still held it";
  *first = FileLock();
  second.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace morvik
