#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// Read access to HKEY_LOCAL_MACHINE. Only Windows has a registry; elsewhere it answers nothing.
class Registry {
 public:
  virtual ~Registry() = default;
  // A string value as stored: REG_SZ, REG_EXPAND_SZ without expansion, or REG_MULTI_SZ with its
  // parts joined by line feeds. Nothing for a missing key or value, another type or a read error.
  [[nodiscard]] virtual std::optional<std::string> machine_string(std::string_view key,
                                                                  std::string_view value) const = 0;
  // The names of a key's subkeys in the registry's order; names that cannot be read are skipped.
  [[nodiscard]] virtual std::vector<std::string> machine_subkeys(std::string_view key) const = 0;
};

class NoRegistry final : public Registry {
 public:
  [[nodiscard]] std::optional<std::string> machine_string(std::string_view /*key*/,
                                                          std::string_view /*value*/) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> machine_subkeys(std::string_view /*key*/) const override { return {}; }
};

}  // namespace morvik
