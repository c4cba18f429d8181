#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/machine_id.hpp"

namespace morvik {

std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    std::string text;
    // A machine id is a line; never read more than a few hundred bytes of whatever is there.
    text.resize(256);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace morvik
