#pragma once

#include <httplib.h>

#include <string>

// The demo's players and its launch queue: the Discord login that a visit to the login page
// completes, the machine-id reports, and the launch check, with the staff server full so that the
// launcher waits a few places before it is let in.
void add_player_routes(httplib::Server& server, const std::string& api);

// Whether `token` is the session of a completed demo login (the server info's access answer).
[[nodiscard]] bool demo_session_known(const std::string& token);
