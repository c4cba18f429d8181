#include "updater/self_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::TestApp;

// The table fixes the odd cases: missing pieces count as zero (3.0 equals 3.0.0), and so do pieces
// that are not numbers, are negative or are too large. That puts 3.0.29-beta below 3.0.29, as if
// it were 3.0.0.
TEST(Versions, CompareByNumericPieces) {
  struct Case {
    std::string a, b;
    int order;
  };
  const std::vector<Case> cases = {
      {"3.0.30", "3.0.29", 1},   {"3.1", "3.0.99", 1},        {"3.0", "3.0.0", 0},
      {"3.0.29", "3.0.29", 0},   {"3.0.29.1", "3.0.29", 1},   {"3.0.29-beta", "3.0.29", -1},
      {"", "0", 0},              {"x.y", "0.0", 0},           {"+4", "4", 0},
      {"4.-1", "4.0", 0},        {"99999999999999999999", "0", 0}, {"10", "9", 1},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign matters: a result of 7 gives 1 - 0 =
    // 1, and -7 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
}

// An installer that records how it was started.
std::string recording_installer(const std::filesystem::path& record) {
  // printf repeats its format for each argument, so a start with /S and /R leaves "/S|/R|" in the
  // record file.
  return "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\n";
}

enum class Sealed { no, with_password };

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, Sealed sealed = Sealed::no) {
  test::TempDir dir;
  const auto path = dir / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);  // libzip takes UTF-8
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    if (sealed == Sealed::with_password) {
      zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
    }
  }
  zip_close(archive);
  return test::read_file(path);
}

class SelfUpdate : public ::testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    MORVIK_SKIP_ON_WINDOWS("the update is served over TLS by the fake server (OpenSSL, Linux only) and its stand-in "
                           "installer is a /bin/sh script");
  }
#else
  SelfUpdate() {
    make_certificate();
    files = std::make_unique<FakeHttpServer>(certs / "cert.pem", certs / "key.pem");
    files->server().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      if (chunked) {
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
          sink.write(package.data(), package.size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(package, "application/octet-stream");
      }
    });
    backend.server().Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(version.dump(), "application/json");
    });
    test::TestAppOptions options = test::backend_at(backend.url());
    options.trusted_ca = (certs / "cert.pem").string();
    t = std::make_unique<TestApp>(options);
    record = t->dir() / "installer-args.txt";
  }
#endif

  void make_certificate() { test::make_self_signed_certificate(certs.path()); }

  // Publishes `bytes` as the update with its true checksum.
  void publish(std::string bytes) {
    package = std::move(bytes);
    // The checksum is taken from the stored package, as `bytes` has been moved from by now. A test
    // that needs a wrong or missing checksum sets `version` itself.
    version = {{"launcher", "3.0.30"}, {"launcherUrl", files->url("/package")}, {"launcherSha256", sha256_hex(package)}};
  }

  json install() { return t->call("app_install_update").value(); }

  std::string installer_args() {
    // The installer runs on its own, so this polls for up to 500 × 10 ms = 5 seconds. The shell
    // creates the file before printf fills it, hence the short extra wait. If nothing ever starts,
    // the result is an empty string and the comparison fails instead of hanging.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return test::read_file(record);
  }

  std::vector<json> update_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : t->sink().events()) {
      if (name == "update:progress") out.push_back(payload);
    }
    return out;
  }

  test::TempDir certs;
  std::unique_ptr<FakeHttpServer> files;
  FakeHttpServer backend;
  std::unique_ptr<TestApp> t;
  std::filesystem::path record;
  std::string package;
  json version;
  bool chunked = false;
  // Atomic because the server's handler counts on another thread than the one that checks.
  std::atomic<int> package_requests{0};
};

TEST_F(SelfUpdate, CheckComparesWithTheLauncherVersion) {
  // Each pair is the backend's reply and the expected answer. A newer version counts as an update
  // only with a full 64-character checksum, while `latest` is passed on either way. A reply
  // without a launcher version gives an empty `latest`.
  const std::vector<std::pair<json, json>> cases = {
      {{{"launcher", "3.0.29"}, {"launcherUrl", "https://x/p.zip"}},
       {{"current", "3.0.29"}, {"latest", "3.0.29"}, {"hasUpdate", false}, {"downloadUrl", "https://x/p.zip"}}},
      {{{"launcher", "3.0.29.1"}, {"launcherSha256", std::string(64, 'a')}},
       {{"current", "3.0.29"}, {"latest", "3.0.29.1"}, {"hasUpdate", true}, {"downloadUrl", ""}}},
      // Never offered without a checksum: it could not be installed, and a pending update comes before Play.
      {{{"launcher", "3.0.30"}}, {{"current", "3.0.29"}, {"latest", "3.0.30"}, {"hasUpdate", false}, {"downloadUrl", ""}}},
      {{{"launcher", "3.0.30"}, {"launcherSha256", "abc"}},
       {{"current", "3.0.29"}, {"latest", "3.0.30"}, {"hasUpdate", false}, {"downloadUrl", ""}}},
      {{{"launcher", "3.0.29-beta"}}, {{"current", "3.0.29"}, {"latest", "3.0.29-beta"}, {"hasUpdate", false}, {"downloadUrl", ""}}},
      {{{"client", "2.0"}}, {{"current", "3.0.29"}, {"latest", ""}, {"hasUpdate", false}, {"downloadUrl", ""}}},
  };
  for (const auto& [reply, answer] : cases) {
    version = reply;
    EXPECT_EQ(t->call("app_check_update").value(), answer) << reply.dump();
  }
  EXPECT_THAT(test::read_file(t->app().log().file()),
              ::testing::HasSubstr("[update] 3.0.30 is published without a checksum; not offered"));
  // Default options point at a closed port, so the request fails. `latest` is then null, which
  // callers can tell from the empty string of a backend that answered without a version.
  TestApp offline;
  EXPECT_EQ(offline.call("app_check_update").value(),
            (json{{"current", "3.0.29"}, {"latest", nullptr}, {"hasUpdate", false}, {"downloadUrl", ""}}));
}

TEST_F(SelfUpdate, InstallsTheNamedEntryOfAZipAndMakesWay) {
  const auto folder = t->app().data_dir() / "update";
  publish(make_zip({{"readme.txt", "read me"}, {"Setup/MorvikLauncher_3.0.30_x64-setup.exe", recording_installer(record)}}));
  EXPECT_EQ(install(), (json{{"ok", true}}));
  EXPECT_EQ(installer_args(), "/S|/R|");
  const auto events = update_events();
  // Guards the indexing from the end below: the start event plus the last three make four. ASSERT
  // stops the test here, where EXPECT would go on and read out of range.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), json::parse(R"({"phase":"download","received":0,"total":0})"));
  EXPECT_EQ(events[events.size() - 3], (json{{"phase", "download"}, {"received", package.size()}, {"total", package.size()}}));
  EXPECT_EQ(events[events.size() - 2], json::parse(R"({"phase":"extract"})"));
  EXPECT_EQ(events.back(), json::parse(R"({"phase":"install"})"));
  // The exit request comes after the command's answer, so reading the code without waiting could
  // still find the initial -1.
  t->app().workers().wait_idle();
  EXPECT_EQ(t->exit_requested(), 0) << "the launcher asks the shell to exit after the answer";
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
      << "the update files sit in a folder of the user's own";
}

TEST_F(SelfUpdate, PackageForms) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // "ok" or the error
  };
  const std::string script = recording_installer(record);
  // The same setup.exe is accepted alone but refused beside readme.txt: a sole entry needs no
  // special name, while among several the name must point to the launcher, in either letter case.
  // The script has no zip signature and is installed as it is; the text starting with PK\x03\x04
  // is treated as an archive and fails as one.
  std::vector<Case> cases = {
      {"only entry", make_zip({{"setup.exe", script}}), "ok"},
      {"upper-case name", make_zip({{"notes.md", "x"}, {"MORVIK-LAUNCHER-SETUP.EXE", script}}), "ok"},
      {"no installer", make_zip({{"setup.exe", script}, {"readme.txt", "x"}}),
       "The update package has no launcher installer."},
      {"plain installer", script, "ok"},
      {"broken archive", "PK\x03\x04 this is no archive", "Not a zip archive"},
      // A few hundred kilobytes that would unpack to more than the launcher ever is.
      {"zip bomb", make_zip({{"MorvikLauncher-setup.exe", std::string(kMaxUpdateBytes + 1, '\0')}}),
       "The launcher installer in the update package is too large."},
  };
  // AES depends on how libzip was built, so the encrypted case is added only where it can be
  // produced.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) != 0) {
    cases.push_back({"encrypted", make_zip({{"MorvikLauncher-setup.exe", script}}, Sealed::with_password),
                     "Password required to decrypt file"});
  }
  for (const auto& c : cases) {
    // Clears what the previous case left, so that an old record or old events cannot satisfy this
    // one's checks.
    std::filesystem::remove(record);
    chunked = c.name == "plain installer";  // a server that sends no length
    t->sink().clear();
    publish(c.bytes);
    const json expected = c.answer == "ok" ? json{{"ok", true}} : json{{"ok", false}, {"error", c.answer}};
    EXPECT_EQ(install(), expected) << c.name;
    if (c.answer == "ok") {
      EXPECT_EQ(installer_args(), "/S|/R|") << c.name;
    } else {
      // An earlier successful case may have used this path, so a refused package must not leave
      // that file behind either.
      EXPECT_FALSE(std::filesystem::exists(t->app().data_dir() / "update" / "MorvikLauncher-update.exe")) << c.name;
    }
    if (chunked) {
      for (const auto& event : update_events()) {
        if (event["phase"] == "download") {
          // A total of 0 stands for an unknown length, in every download event and not just the
          // first.
          EXPECT_EQ(event["total"], 0) << event.dump();
        }
      }
    }
  }
}

TEST_F(SelfUpdate, RefusalsBeforeAndAfterTheDownload) {
  publish(recording_installer(record));
  const std::string url = files->url("/package");
  struct Case {
    json version;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"launcher", "3.0.30"}}, "No download URL is configured on the server."},
      {{{"launcherUrl", ""}}, "No download URL is configured on the server."},
      {json::array(), "No download URL is configured on the server."},
      {{{"launcherUrl", "http://127.0.0.1/package"}, {"launcherSha256", sha256_hex(package)}},
       "Refusing to install an update from a non-HTTPS URL."},
      {{{"launcherUrl", "HTTPS://127.0.0.1/package"}, {"launcherSha256", sha256_hex(package)}},
       "Refusing to install an update from a non-HTTPS URL."},
      {{{"launcherUrl", url}}, "The server did not publish a checksum for the update."},
      {{{"launcherUrl", url}, {"launcherSha256", "abc"}}, "The server did not publish a checksum for the update."},
  };
  for (const auto& c : cases) {
    version = c.version;
    EXPECT_EQ(install(), (json{{"ok", false}, {"error", c.error}})) << c.version.dump();
  }
  EXPECT_EQ(package_requests.load(), 0) << "nothing was downloaded";

  // A well-formed checksum of other bytes passes the checks made beforehand, so exactly one
  // download happens and the mismatch is found only afterwards.
  version = {{"launcherUrl", url}, {"launcherSha256", sha256_hex("something else")}};
  EXPECT_EQ(install(), (json{{"ok", false}, {"error", "The downloaded update does not match the server's checksum."}}));
  EXPECT_EQ(package_requests.load(), 1);
  const auto folder = t->app().data_dir() / "update";
  EXPECT_FALSE(std::filesystem::exists(folder / "MorvikLauncher-update.pkg"));
  EXPECT_FALSE(std::filesystem::exists(folder / "MorvikLauncher-update.exe"));
  EXPECT_FALSE(std::filesystem::exists(record)) << "nothing was started";
  for (const auto& event : update_events()) EXPECT_EQ(event["phase"], "download") << "nothing was extracted or started";
  EXPECT_EQ(t->exit_requested(), -1);

  TestApp offline;
  // Only the start of the Polish message for a failed request is compared, because the rest
  // depends on the transport error.
  EXPECT_THAT(offline.call("app_install_update").value()["error"].get<std::string>(),
              ::testing::StartsWith("Żądanie nie powiodło się: "));
}

}  // namespace
}  // namespace morvik
