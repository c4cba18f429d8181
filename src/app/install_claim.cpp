#include "app/install_claim.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "common/path_text.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// One spelling of a folder: "…/MorvikRP/." and "…/MorvikRP/" are "…/MorvikRP".
fs::path normal_folder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The lock of `base`: held, taken by another (nothing), or the error text.
std::expected<std::optional<FileLock>, std::string> lock_base(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) {
    return std::unexpected("Nie można utworzyć folderu instalacji " + path_to_utf8(base) + ": " + ec.message() +
                           ". Wybierz inne miejsce instalacji w ustawieniach.");
  }
  auto lock = try_lock_file_exclusive(base / std::string(kInstallLockName));
  if (!lock) {
    return std::unexpected("Nie można zablokować folderu instalacji " + path_to_utf8(base) + " (" + lock.error() +
                           "). Sprawdź uprawnienia do folderu.");
  }
  return lock;
}

}  // namespace

std::expected<bool, std::string> InstallClaim::also_lock(const fs::path& base) {
  const fs::path normal = normal_folder(base);
  if (std::ranges::find(m_bases, normal) != m_bases.end()) return true;
  auto lock = lock_base(normal);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return false;
  m_bases.push_back(normal);
  m_locks.push_back(std::move(**lock));
  return true;
}

void InstallClaim::release() {
  m_locks.clear();
  m_bases.clear();
  m_slot.release();
}

std::expected<InstallClaim, std::string> claim_install(App& app, const fs::path& base, std::string_view busy_text) {
  TaskSlot::Claim slot = app.state().install.try_claim();
  if (!slot) return std::unexpected(std::string(busy_text));
  auto lock = lock_base(base);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    app.log().write("[install] another launcher is installing into " + path_to_utf8(base));
    return std::unexpected(std::string(busy_text));
  }
  return InstallClaim(std::move(slot), normal_folder(base), std::move(**lock));
}

bool install_in_progress(App& app, const fs::path& base) {
  if (app.state().install.busy()) return true;
  std::error_code ec;
  if (!fs::exists(base / std::string(kInstallLockName), ec)) return false;
  const auto lock = try_lock_file_exclusive(base / std::string(kInstallLockName));
  return lock && !*lock;  // taken and let go at once when free
}

}  // namespace morvik
