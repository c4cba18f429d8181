#pragma once

#include "platform/opener.hpp"

namespace morvik {

// Opens web addresses in the default browser and folders in Explorer. Nothing else: the shell's
// "open" on a file would run it when it is a program.
class ShellOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
};

}  // namespace morvik
