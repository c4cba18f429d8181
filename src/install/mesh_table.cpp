#include "install/mesh_table.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/shipped_table.hpp"

namespace morvik {

extern const unsigned char kShippedMeshTable[];
extern const std::size_t kShippedMeshTable_size;

namespace {

using nlohmann::json;

bool is_digest(const json& value) { return value.is_string() && is_sha256_hex(value.get_ref<const std::string&>()); }

std::optional<std::vector<std::uint8_t>> byte_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const auto& item : value) {
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

std::expected<MeshModel, std::string> parse_model(const json& item) {
  if (!item.is_object()) return std::unexpected(std::string("a model is not an object"));
  MeshModel model;
  const auto member = item.find("member");
  const auto to = item.find("to");
  const auto size = item.find("size");
  if (member == item.end() || !member->is_string() || member->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("a model without a member path"));
  }
  model.member = member->get<std::string>();
  if (to == item.end() || !to->is_string()) return std::unexpected("model " + model.member + " has no `to`");
  model.to = to->get<std::string>();
  if (auto safe = check_safe_relative(model.to); !safe) return std::unexpected("model " + model.member + ": " + safe.error());
  if (!is_digest(item.value("sha256", json())) || !is_digest(item.value("sourceSha256", json()))) {
    return std::unexpected("model " + model.member + " lacks a digest");
  }
  model.sha256 = item["sha256"].get<std::string>();
  model.source_sha256 = item["sourceSha256"].get<std::string>();
  if (size == item.end() || !size->is_number_unsigned()) return std::unexpected("model " + model.member + " has no size");
  model.size = size->get<std::uint64_t>();
  const auto edits = item.find("edits");
  if (edits == item.end() || !edits->is_array()) return std::unexpected("model " + model.member + " has no edit list");
  for (const auto& edit : *edits) {
    if (!edit.is_array() || edit.size() != 3 || !edit[0].is_number_unsigned()) {
      return std::unexpected("model " + model.member + " has a malformed edit");
    }
    auto before = byte_list(edit[1]);
    auto after = byte_list(edit[2]);
    const std::uint64_t offset = edit[0].get<std::uint64_t>();
    if (!before || !after || before->size() != after->size() || offset > model.size ||
        before->size() > model.size - offset) {
      return std::unexpected("model " + model.member + " has an edit outside the model");
    }
    model.edits.push_back(MeshEdit{offset, std::move(*before), std::move(*after)});
  }
  return model;
}

}  // namespace

bool MeshTable::empty() const {
  for (const auto& archive : archives) {
    if (!archive.models.empty()) return false;
  }
  return true;
}

std::expected<std::vector<MeshArchive>, std::string> parse_mesh_table(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("the table is not an array"));
  std::vector<MeshArchive> archives;
  for (const auto& group : *parsed) {
    if (!group.is_object() || !group.contains("bsa") || !group["bsa"].is_string() || !group.contains("files") ||
        !group["files"].is_array()) {
      return std::unexpected(std::string("an archive group needs `bsa` and `files`"));
    }
    MeshArchive archive{.bsa = group["bsa"].get<std::string>(), .mod_name = std::nullopt, .models = {}};
    if (const auto mod = group.find("modName"); mod != group.end() && !mod->is_null()) {
      if (!mod->is_string()) return std::unexpected("archive " + archive.bsa + ": `modName` is not text");
      archive.mod_name = mod->get<std::string>();
    }
    for (const auto& item : group["files"]) {
      auto model = parse_model(item);
      if (!model) return std::unexpected(archive.bsa + ": " + model.error());
      archive.models.push_back(std::move(*model));
    }
    archives.push_back(std::move(archive));
  }
  return archives;
}

const MeshTable& load_mesh_table() {
  static const MeshTable* const table = [] {
    auto* built = new MeshTable();  // lives as long as the process
    built->text = embedded_text(kShippedMeshTable, kShippedMeshTable_size);
    // Its text is the mesh patch mod's hash: a launcher with another table would install another mod.
    built->archives = parse_shipped_table<std::vector<MeshArchive>>(built->text, parse_mesh_table,
                                                                    BrokenShippedTable::fatal, "bundled mesh recipes");
    return built;
  }();
  return *table;
}

}  // namespace morvik
