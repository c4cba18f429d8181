#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

// One archive on the demo's Nexus.
struct DemoNexusFile {
  std::int64_t mod_id = 0;
  std::int64_t file_id = 0;
  std::string name;  // the archive's file name
  std::string md5;   // lower-case hex, as Nexus lists it
  std::string url;   // where its download link points (the demo file host)
};

// A Nexus Mods of the demo's own under {base}/nexus: the authorize page (two demo accounts, premium
// and free) that sends the browser back to the launcher's loopback address, the token endpoint with
// its PKCE check and refresh, the user info, and download links onto the demo file host for the
// archives the demo manifest names by Nexus file id (premium accounts only), and the MD5 search
// (any signed-in account).
void add_nexus_routes(httplib::Server& server, const std::string& base, std::vector<DemoNexusFile> files);
