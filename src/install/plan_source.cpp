#include "install/plan_source.hpp"

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "install/mesh_table.hpp"

namespace morvik {

std::expected<nlohmann::ordered_json, ManifestError> fetch_plan(App& app, const std::optional<std::string>& runtime,
                                                                std::stop_token stop) {
  const PlanContext context{.mesh_table = load_mesh_table(),
                            .archive_loopback = download_loopback_access(app.env()),
                            .exe_digests = app.state().game_exe_digests,
                            .log = app.log()};
  const ManifestFetch fetch{.http = app.api_http(),
                            .base_url = api_base_url(app.env()),
                            .query = runtime ? server_query(app.settings(), *runtime) : server_query(app.settings()),
                            .selected_server = selected_server_id(app.settings()),
                            .runtime = runtime,
                            .data_dir = app.data_dir(),
                            .stop = std::move(stop)};
  return fetch_install_plan(fetch, context);
}

}  // namespace morvik
