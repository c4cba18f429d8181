#include <windows.h>

#include <map>
#include <string>

#include "platform/environment.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows compares variable names without regard to case ("Path" is PATH): the snapshot keeps
// them in upper case and every lookup is made the same way.
class WindowsEnvironment final : public Environment {
 public:
  explicit WindowsEnvironment(std::map<std::string, std::string, std::less<>> values) : m_values(std::move(values)) {}
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override {
    if (const auto it = m_values.find(upper_ascii(name)); it != m_values.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string, std::less<>> m_values;
};

}  // namespace

std::unique_ptr<Environment> process_environment() {
  std::map<std::string, std::string, std::less<>> values;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Entries such as "=C:=C:\Games" (the per-drive working folders) have no name of their own.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos || text.front() == L'=') continue;
    values.emplace(upper_ascii(win32::narrow(text.substr(0, eq))), win32::narrow(text.substr(eq + 1)));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return std::make_unique<WindowsEnvironment>(std::move(values));
}

}  // namespace morvik
