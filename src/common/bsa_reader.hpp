#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morvik {

// Reads members out of a Skyrim Special Edition archive (BSA versions 104 and 105) without
// unpacking the rest: only the index and the requested members are read. Members are named as
// "meshes/armor/x.nif" or "meshes\armor\x.nif", found without regard to ASCII letter case. The
// answer holds one buffer per requested member, in the order asked, or the first problem's text.
// Every count, offset and length in the archive is checked against the archive and against fixed
// limits (128 requests, an index of 64 MiB, members of 64 MiB, 128 MiB read and produced in all).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_bsa_members(const std::filesystem::path& archive,
                                                                                    const std::vector<std::string>& members);

}  // namespace morvik
