#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// Read access to the environment variables the launcher cares about. The launcher gets one per
// process; every test builds its own, so nothing leaks into the real user profile.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or nothing when it is unset.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// An environment held in memory: the process snapshot and the tests both use it.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values);

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string, std::less<>> m_values;
};

// The running process's environment, with the Windows variables the launcher reads filled in from
// the platform's own conventions where they are unset (see the platform implementation).
[[nodiscard]] std::unique_ptr<Environment> process_environment();

}  // namespace morvik
