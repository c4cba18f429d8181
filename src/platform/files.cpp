#include "platform/files.hpp"

namespace morvik {

std::filesystem::path whole_write_temp_path(const std::filesystem::path& target) {
  auto temp = target;
  temp += std::string(kWholeWriteSuffix);
  return temp;
}

std::expected<void, std::string> write_file_whole(const std::filesystem::path& target, std::string_view bytes,
                                                  FileAccess access) {
  return write_file_atomic(target, whole_write_temp_path(target), bytes, access);
}

bool path_exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_directory_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

std::optional<std::uint64_t> file_size_or_none(const std::filesystem::path& path) {
  std::error_code ec;
  // file_size itself refuses a folder or a special file, so a regular file is all it measures.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace morvik
