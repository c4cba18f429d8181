#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvik {

// The installation's machine id as the system keeps it, untouched (Linux: /etc/machine-id, else
// /var/lib/dbus/machine-id; Windows, later: MachineGuid in the registry). Nothing when unreadable.
[[nodiscard]] std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files = {
                                                             "/etc/machine-id", "/var/lib/dbus/machine-id"});

}  // namespace morvik
