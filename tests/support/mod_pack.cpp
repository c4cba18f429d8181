#include "support/mod_pack.hpp"

#include <cctype>
#include <stdexcept>

#include "common/sha256.hpp"
#include "platform/process_runner.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik::test {

namespace fs = std::filesystem;

namespace {

// The mod's folder inside its archive: letters, digits and "_" only, as 7-Zip keeps them anywhere.
std::string folder_of(const std::string& name) {
  std::string folder;
  for (const char c : name) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return folder;
}

}  // namespace

ModPack build_mod_pack(const fs::path& dir, const std::vector<PackMod>& mods, const std::string& files_url) {
  ModPack pack;
  pack.plan = {
      {"version", "1.0.0"}, {"mods", nlohmann::ordered_json::array()}, {"archives", nlohmann::ordered_json::array()}};
  std::vector<std::string> ids;
  for (const auto& mod : mods) {
    if (std::find(ids.begin(), ids.end(), mod.archive) == ids.end()) ids.push_back(mod.archive);
  }
  for (const auto& id : ids) {
    const fs::path source = dir / ("src-" + id);
    remove_tree(source);
    for (const auto& mod : mods) {
      if (mod.archive != id) continue;
      for (const auto& [to, bytes] : mod.files) write_file(source / folder_of(mod.name) / to, bytes);
    }
    const fs::path archive = dir / (id + ".7z");
    fs::remove(archive);
    ProcessRequest request{
        .program = test::seven_zip_program(), .args = {"a", "-t7z", "-mx=1", "-bd", archive.string(), "."}, .working_dir = source};
    const auto packed = run_process(request, {});
    if (!packed || !packed->succeeded()) throw std::runtime_error("7-Zip could not pack " + source.string());
    remove_tree(source);
    pack.archives[id] = archive;
    const std::string bytes = read_file(archive);
    pack.plan["archives"].push_back({{"id", id},
                                     {"name", id + ".7z"},
                                     {"hash", sha256_hex(bytes)},
                                     {"size", bytes.size()},
                                     {"source", {{"type", "url"}, {"url", files_url + "/" + id + ".7z"}}}});
  }
  for (const auto& mod : mods) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::string listing;
    std::uint64_t size = 0;
    for (const auto& [to, bytes] : mod.files) {
      const std::string digest = sha256_hex(bytes);
      listing += to + ":" + digest + "\n";
      size += bytes.size();
      files.push_back({{"to", to},
                       {"from", folder_of(mod.name) + "/" + to},
                       {"archive", mod.archive},
                       {"sha256", digest},
                       {"size", bytes.size()}});
    }
    pack.plan["mods"].push_back(
        {{"name", mod.name}, {"modId", 0}, {"hash", sha256_hex(listing)}, {"size", size}, {"files", files}});
  }
  return pack;
}

}  // namespace morvik::test
