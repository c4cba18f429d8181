#include "game/creation_catalog_restore.hpp"

namespace morvik {

int run_creation_catalog_restore(std::span<const std::string> /*args*/) {
  // Nothing to restore until the launcher manages Creations.
  return 0;
}

}  // namespace morvik
