/*
 * Calls the data commands of a TestApp (`api_status`, `api_serverinfo`, `api_modlist`, `api_news`)
 * against a server whose answers the test sets, and checks the JSON the launcher gets, what the
 * requests carried and the files in the news cache. The routes share `reply` and `status`, so a
 * test sets them before a call and they hold until changed. Except for the news and image routes,
 * each handler leaves in `seen` the part of the request that matters. The last test checks the
 * names of cached images on their own.
 */
#include "api/news_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::TestApp;

class DataCommands : public ::testing::Test {
 protected:
  // `backend` is declared before `t`, so its address is already known when the app's options are
  // built.
  DataCommands() : t(test::backend_at(backend.url("/kveld"))) {
    auto& s = backend.server();
    s.Get("/kveld/api/status", [this](const httplib::Request& req, httplib::Response& res) {
      // The raw target keeps the query as it was sent, with its encoding and the order of its
      // parameters.
      seen = req.target;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    s.Get("/kveld/api/serverinfo", [this](const httplib::Request& req, httplib::Response& res) {
      // A missing header reads as an empty string, which is how a test sees that no session was
      // sent.
      seen = req.get_header_value("x-session");
      res.status = status;
      res.set_content(reply, "application/json");
    });
    s.Get("/kveld/api/modlist", [this](const httplib::Request& req, httplib::Response& res) {
      seen = req.target;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    s.Get("/kveld/api/news", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(reply, "application/json");
    });
    s.Get(R"(/img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the 404 check, so failed downloads count too.
      ++image_requests;
      if (req.matches[1] == "missing.png") {
        res.status = 404;
        return;
      }
      res.set_content("image:" + std::string(req.matches[1]), "image/png");
    });
  }

  // A command that ends in an error makes `value()` throw, which fails the test.
  json call(std::string_view command) { return t.call(command).value(); }

  FakeHttpServer backend;
  TestApp t;
  std::string reply = "{}";
  int status = 200;
  std::string seen;
  // Atomic because the image handler may run on several server threads at once.
  std::atomic<int> image_requests{0};
};

TEST_F(DataCommands, StatusAndServerInfo) {
  reply = R"({"status":"online","players":12,"queued":1})";
  EXPECT_EQ(call("api_status"), json::parse(R"({"status":"online","players":12,"queued":1,"ok":true})"));
  // An array, a server error and a body that isn't JSON all come out as the same `ok: false`, with
  // nothing of the reply passed on.
  for (const auto& [code, body] : std::vector<std::pair<int, std::string>>{{200, "[1]"}, {500, "{}"}, {200, "x"}}) {
    status = code;
    reply = body;
    EXPECT_EQ(call("api_status"), (json{{"ok", false}})) << code << body;
  }
  // An app that isn't pointed at this backend must give the same answer instead of an error.
  TestApp unreachable;
  EXPECT_EQ(unreachable.call("api_status").value(), (json{{"ok", false}}));

  status = 200;
  reply = R"({"name":"Morvik Kveld","locked":false,"allowed":true})";
  // Passed on unchanged, without the `ok` that `api_status` adds; a failure is null here.
  EXPECT_EQ(call("api_serverinfo"), json::parse(reply));
  EXPECT_EQ(seen, "") << "no session, no header";
  t.app().settings().set("gameSession", "s3cr3t");
  (void)call("api_serverinfo");
  EXPECT_EQ(seen, "s3cr3t");
  status = 503;
  EXPECT_EQ(call("api_serverinfo"), nullptr);
}

TEST_F(DataCommands, ModListCarriesTheRuntimeOfTheGameInUse) {
  const auto game = t.dir() / "game";
  test::PeOptions options;
  options.version = std::array<std::uint16_t, 4>{1, 7, 104, 0};
  test::write_pe_image(game / "SkyrimSE.exe", options);
  test::write_file(game / "steam_api64.dll", "");
  t.app().settings().set_many({{"skyrimPath", game.string()}, {"isolatedGame", false}});

  reply = R"([{"name":"SkyUI","required":true}])";
  // A bare array from the backend is wrapped into `ok` and `items`; further down, an object that
  // already has `items` gives the same shape.
  EXPECT_EQ(call("api_modlist"), json::parse(R"({"ok":true,"items":[{"name":"SkyUI","required":true}]})"));
  EXPECT_EQ(seen, "/kveld/api/modlist?runtime=steam-1.7.104");

  // The active server's id goes in front of the runtime, with its space sent as `+`. Before this
  // no server was set and the parameter was left out.
  t.app().settings().set_many({{"cachedServers", json::parse(R"([{"id":"main"},{"id":"test 2"}])")},
                               {"activeServerId", "test 2"}});
  (void)call("api_modlist");
  EXPECT_EQ(seen, "/kveld/api/modlist?server=test+2&runtime=steam-1.7.104");

  reply = R"({"items":[]})";
  EXPECT_EQ(call("api_modlist"), json::parse(R"({"ok":true,"items":[]})"));
  status = 500;
  reply = "<html>";
  const json failed = call("api_modlist");
  EXPECT_EQ(failed["ok"], false);
  // The message holds the status and the full address with its query; the HTML body doesn't
  // appear.
  EXPECT_EQ(failed["error"], "HTTP 500 z " + backend.url("/kveld/api/modlist?server=test+2&runtime=steam-1.7.104"));
}

TEST_F(DataCommands, NewsImagesAreCachedAndPruned) {
  const auto cache = t.app().data_dir() / "news-cache";
  const std::string fresh = backend.url("/img/fresh.png");
  const std::string no_extension = backend.url("/img/banner");
  const std::string missing = backend.url("/img/missing.png");
  const std::string kept = backend.url("/img/kept.jpg?size=2");
  // Three leftovers: an image no item refers to, an unfinished download and an image still in use.
  // Only the last may survive.
  test::write_file(cache / "0123456789abcdef0123456789abcdef01234567.png", "stale");
  test::write_file(cache / (sha1_hex(fresh) + ".part"), "left over");
  // Differs from the `image:kept.jpg` the server would send, so reading it back shows whether it
  // was fetched again.
  test::write_file(cache / news_image_file_name(kept), "cached before");

  reply = json::array({
                          {{"title", "Nowy sezon"}, {"image", fresh}},
                          {{"title", "Baner"}, {"image", no_extension}},
                          {{"title", "Znowu"}, {"image", fresh}},
                          {{"title", "Brak"}, {"image", missing}},
                          {{"title", "Stary"}, {"image", kept}},
                          {{"title", "Obcy"}, {"image", "http://example.com/x.png"}},
                          {{"title", "Bez obrazka"}},
                          "not an item",
                      })
              .dump();
  const json answer = call("api_news");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json& items = answer["items"];
  EXPECT_EQ(items[0]["image"], t.app().asset_url(cache / (sha1_hex(fresh) + ".png")));
  // Both items name the same address and so share one cached file.
  EXPECT_EQ(items[2]["image"], items[0]["image"]);
  EXPECT_EQ(items[1]["image"], t.app().asset_url(cache / (sha1_hex(no_extension) + ".img")));
  EXPECT_EQ(items[3]["image"], missing) << "a failed image stays remote";
  EXPECT_EQ(items[4]["image"], t.app().asset_url(cache / news_image_file_name(kept)));
  // A plain HTTP address is refused, so the item keeps its remote address and the log gets the
  // reason.
  EXPECT_EQ(items[5]["image"], "http://example.com/x.png");
  EXPECT_EQ(items[7], "not an item");
  // `fresh.png`, `banner` and `missing.png` make three. The repeated `fresh.png` and the cached
  // `kept.jpg` cause no request.
  EXPECT_EQ(image_requests.load(), 3) << "one download per distinct missing image";
  EXPECT_EQ(test::read_file(cache / (sha1_hex(fresh) + ".png")), "image:fresh.png");
  EXPECT_EQ(test::read_file(cache / news_image_file_name(kept)), "cached before");

  // A set, because directory iteration has no fixed order.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(cache)) files.insert(entry.path().filename().string());
  // Nothing is left of the failed download, the old `.part` file or the stale image.
  EXPECT_EQ(files, (std::set<std::string>{sha1_hex(fresh) + ".png", sha1_hex(no_extension) + ".img",
                                          news_image_file_name(kept)}));
  const std::string log = test::read_file(t.app().log().file());
  EXPECT_THAT(log, ::testing::HasSubstr("[news] could not cache " + missing + ": Pobieranie nie powiodło się (HTTP 404)."));
  EXPECT_THAT(log, ::testing::HasSubstr("[news] could not cache http://example.com/x.png: "
                                        "Odmowa pobierania przez niezabezpieczony adres bez HTTPS."));

  // An object without `items` counts as an empty list, not as a failure.
  reply = "{}";
  EXPECT_EQ(call("api_news"), json::parse(R"({"ok":true,"items":[]})"));
  status = 502;
  EXPECT_EQ(call("api_news")["ok"], false);
}

TEST(NewsImageNames, ExtensionFromTheLastSegment) {
  // Query and fragment are dropped and the extension is lowercased. Dots in the host or in an
  // earlier segment don't count, and an extension such as `.html` or `.svg`, or text that isn't an
  // address, falls back to `.img`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.com/news/2026/zima.jpg", ".jpg"},
      {"https://cdn.example.com/news/zima.JPG?w=300#x", ".jpg"},
      {"https://cdn.example.com/news/zima.webp", ".webp"},
      {"https://cdn.example.com/news/page.html", ".img"},
      {"https://cdn.example.com/news/image.svg", ".img"},
      {"https://cdn.example.com/news/zima", ".img"},
      {"https://cdn.example.com", ".img"},
      {"https://cdn.example.com/a.b/zima", ".img"},
      {"not a url.png", ".img"},
  };
  for (const auto& [url, extension] : cases) {
    // The hash covers the whole address, query included, so two sizes of one image get separate
    // files.
    EXPECT_EQ(news_image_file_name(url), sha1_hex(url) + extension) << url;
  }
}

}  // namespace
}  // namespace morvik
