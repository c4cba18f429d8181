#pragma once

#include "platform/registry.hpp"

namespace morvik {

// HKEY_LOCAL_MACHINE through the registry's 64-bit view, where a 64-bit program reads by default;
// the 32-bit programs' keys are named with their "WOW6432Node" part.
class Win32Registry final : public Registry {
 public:
  [[nodiscard]] std::optional<std::string> machine_string(std::string_view key, std::string_view value) const override;
  [[nodiscard]] std::vector<std::string> machine_subkeys(std::string_view key) const override;
};

}  // namespace morvik
