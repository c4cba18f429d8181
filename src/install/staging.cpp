#include "install/staging.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_store.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/random.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "install/verification.hpp"
#include "mo2/extraction_cache.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "install/direct_install.hpp"
#include "install/file_placing.hpp"
#include "install/mo2_mod_install.hpp"
#include "install/staging_support.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;
using namespace staging;

}  // namespace

void prepare_staging(RunContext& run, const StageContext& context) {
  // Leftovers of an interrupted run: its unpacked archives are not trusted, and no staging folder
  // of another process can be in use (one install runs at a time).
  remove_tree(context.base / ".x");
  remove_tree(context.base / ".b");
  run.archive_uses.clear();
  run.extracted.clear();
  const PlanJson& mods = json_member(run.plan, "mods");
  for (const std::size_t index : run.install_list) {
    if (!mods.is_array() || index >= mods.size()) continue;
    for (const auto& id : needed_archives(plan_mod_files(mods[index]))) ++run.archive_uses[id];
  }
  if (run.root.needs_root) {
    for (const auto& id : needed_archives(plan_root(run.plan))) ++run.archive_uses[id];
  }
  run.remaining = run.install_list;
  run.handled = 0;
}

namespace {

// One use of each archive is over; an archive no longer needed loses its unpacked folder.
void release_archives(RunContext& run, const StageContext& context, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto count = run.archive_uses.find(id);
    if (count == run.archive_uses.end()) continue;
    if (count->second > 0) --count->second;
    if (count->second > 0) continue;
    run.extracted.erase(id);
    if (!is_bare_name(id)) continue;
    const fs::path folder = context.base / ".x" / path_from_utf8(id);
    remove_tree(folder);
    if (path_exists_no_follow(folder)) {
      std::error_code ignored;  // the folder is distrusted once its marker is gone
      fs::remove(context.base / ".x" / path_from_utf8(id + ".complete"), ignored);
    }
  }
}

std::expected<void, std::string> extract_for(RunContext& run, const StageContext& context,
                                             const std::vector<std::string>& ids,
                                             const std::function<void(unsigned)>& on_percent) {
  const ExtractionCache cache{.base = context.base, .seven_zip = context.seven_zip, .log = context.log};
  auto folders = extract_archives(cache, ids, run.available, on_percent);
  if (!folders) return std::unexpected(folders.error());
  for (auto& [id, folder] : *folders) run.extracted[id] = std::move(folder);
  return {};
}

}  // namespace

void install_ready_mods(RunContext& run, const StageContext& context) {
  const PlanJson& mods = json_member(run.plan, "mods");
  if (!mods.is_array()) return;
  const auto total = static_cast<std::int64_t>(run.install_list.size());
  std::vector<std::size_t> ready;
  for (const std::size_t index : run.remaining) {
    if (index >= mods.size()) continue;
    const auto ids = needed_archives(plan_mod_files(mods[index]));
    if (std::ranges::all_of(ids, [&](const std::string& id) { return run.available.contains(id); }))
      ready.push_back(index);
  }
  for (const std::size_t index : ready) {
    if (run.cancel.stop_requested()) return;  // the rest stays to do; the caller reports the cancel
    std::erase(run.remaining, index);
    ++run.handled;
    const PlanJson& mod = mods[index];
    const std::string name = text_of(json_member(mod, "name"));
    const auto counter = static_cast<std::int64_t>(run.handled);
    const std::string label = "Instalowanie " + name + "… ";
    context.progress(label + "0%", counter, total);
    const auto ids = needed_archives(plan_mod_files(mod));
    auto installed = extract_for(run, context, ids, [&](unsigned percent) {
      if (percent > 0) context.progress(label + std::to_string(percent) + "%", counter, total);  // 0% was said
    });
    if (installed)
      installed = run.mo2_mode ? install_mod_mo2(mod, run, context) : install_mod_direct(mod, run, context);
    if (!installed) run.failures.push_back(name + " (" + installed.error() + ")");
    release_archives(run, context, ids);
  }
}


void install_root_files(RunContext& run, const StageContext& context) {
  const PlanJson& root = plan_root(run.plan);
  const auto ids = needed_archives(root);
  auto installed = extract_for(run, context, ids, {});
  if (installed) {
    LastUse last_use(run.archive_uses, root);
    for (const auto& file : root) {
      installed = materialize_file(file, run.game, run.extracted, last_use.take(file));
      if (!installed) {
        installed = std::unexpected(file_place_error(file, installed.error()));
        break;
      }
    }
  }
  if (!installed) run.failures.push_back("pliki głównego folderu gry (" + installed.error() + ")");
  release_archives(run, context, ids);
}

void discard_extractions(RunContext& run, const StageContext& context) {
  run.extracted.clear();
  remove_tree(context.base / ".x");
}


}  // namespace morvik
