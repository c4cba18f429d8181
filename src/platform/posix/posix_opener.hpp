#pragma once

#include "platform/opener.hpp"

namespace morvik {

// Opens URLs and folders with xdg-open, the freedesktop default handler.
class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
};

}  // namespace morvik
