#include "platform/machine_id.hpp"
#include "platform/win32/win32_registry.hpp"

namespace morvik {

// Windows keeps the installation's id in the registry; the Linux files are not looked at.
std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& /*files*/) {
  return Win32Registry().machine_string("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
}

}  // namespace morvik
