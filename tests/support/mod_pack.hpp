#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace morvik::test {

// One mod of a synthetic pack: its files (place inside the mod → bytes) and the archive they come in.
struct PackMod {
  std::string name;
  std::string archive;  // an archive id; mods naming the same id share the archive
  std::map<std::string, std::string> files;
};

// A pack built with the real 7-Zip: the archives under `dir` and the install plan naming them
// (ids, names, digests, sizes, "url" sources at `files_url/{name}`), each mod's files with their
// `to`, `from`, `archive`, `sha256` and `size`, and the mod's hash over them.
struct ModPack {
  nlohmann::ordered_json plan;
  std::map<std::string, std::filesystem::path> archives;  // id → file
};
[[nodiscard]] ModPack build_mod_pack(const std::filesystem::path& dir, const std::vector<PackMod>& mods,
                                     const std::string& files_url = "http://127.0.0.1:9/files");

}  // namespace morvik::test
