#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_kit.hpp"
#include "platform/files.hpp"

namespace morvik {

class App;

// The answer of an install-type command while another holds the install.
inline constexpr std::string_view kInstallBusy = "An install is already running - cancel it first.";

// The name of the lock file in an installation base folder.
inline constexpr std::string_view kInstallLockName = ".morvik-install.lock";

// What an install-type run holds from its start to its end: the launcher's install slot (its stop
// token is the player's cancel of this run) and the OS lock on each base folder the run writes
// into, which a second launcher process asks for too. The lock dies with the process, so one
// left by a killed launcher never blocks.
class InstallClaim {
 public:
  InstallClaim() = default;
  InstallClaim(TaskSlot::Claim slot, std::filesystem::path base, FileLock lock) : m_slot(std::move(slot)) {
    m_bases.push_back(std::move(base));
    m_locks.push_back(std::move(lock));
  }

  [[nodiscard]] std::stop_token stop() const { return m_slot.stop(); }
  // Locks one more base folder (the run moved to a new one; one it holds already counts as
  // locked); false when another run holds it.
  [[nodiscard]] std::expected<bool, std::string> also_lock(const std::filesystem::path& base);
  // Frees the slot and the locks (the run's state is written; a new run may start).
  void release();

 private:
  TaskSlot::Claim m_slot;
  std::vector<std::filesystem::path> m_bases;  // lexically normal
  std::vector<FileLock> m_locks;
};

// The install slot, then the lock on `base` (made when missing). The error is `busy_text` when
// this or another launcher process runs an install there, else the Polish text of what failed.
[[nodiscard]] std::expected<InstallClaim, std::string> claim_install(App& app, const std::filesystem::path& base,
                                                                     std::string_view busy_text = kInstallBusy);

// Whether an install runs now in this process or, on `base`, in another launcher process.
[[nodiscard]] bool install_in_progress(App& app, const std::filesystem::path& base);

}  // namespace morvik
