#pragma once

#include <httplib.h>

#include <map>
#include <string>

// A Nexus Mods of the demo's own under {base}/nexus: the authorize page (two demo accounts, premium
// and free) that sends the browser back to the launcher's loopback address, the token endpoint with
// its PKCE check and refresh, the user info, and download links onto the demo file host for the
// archives the demo manifest names by Nexus file id (premium accounts only).
//   `links`: "{mod id}/{file id}" → download address.
void add_nexus_routes(httplib::Server& server, const std::string& base, std::map<std::string, std::string> links);
