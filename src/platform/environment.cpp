#include "platform/environment.hpp"

namespace morvik {

MapEnvironment::MapEnvironment(std::map<std::string, std::string, std::less<>> values)
    : m_values(std::move(values)) {}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const std::scoped_lock lock(m_mutex);
  if (const auto it = m_values.find(name); it != m_values.end()) return it->second;
  return std::nullopt;
}

void MapEnvironment::set(std::string name, std::string value) {
  const std::scoped_lock lock(m_mutex);
  m_values.insert_or_assign(std::move(name), std::move(value));
}

void MapEnvironment::unset(std::string_view name) {
  const std::scoped_lock lock(m_mutex);
  if (const auto it = m_values.find(name); it != m_values.end()) m_values.erase(it);
}

}  // namespace morvik
