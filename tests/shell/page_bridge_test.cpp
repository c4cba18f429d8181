// The page rules both window shells share: which addresses are the launcher's, where navigation
// may go, who gets the microphone, and which page messages count.

#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

namespace morvik {
namespace {

using nlohmann::json;

TEST(PageRules, OnlyTheLaunchersOwnOriginIsThePageAndOnlyWebAddressesLeaveForTheBrowser) {
  struct Case {
    const char* url;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"morvik://localhost/index.html", NavigationVerdict::stay},
      {"morvik://localhost", NavigationVerdict::stay},
      {"morvik://localhost?render=software", NavigationVerdict::stay},
      {"morvik://localhost.evil/index.html", NavigationVerdict::drop},
      {"morvik://localhostx/", NavigationVerdict::drop},
      {"morvik://localhost@evil/", NavigationVerdict::drop},
      {"MORVIK://localhost/", NavigationVerdict::drop},
      {"https://morvik.example/forum", NavigationVerdict::open_outside},
      {"http://example.com", NavigationVerdict::open_outside},
      {"HTTPS://example.com", NavigationVerdict::drop},
      {"file:///C:/Windows/notepad.exe", NavigationVerdict::drop},
      {"javascript:alert(1)", NavigationVerdict::drop},
      {"asset://localhost/C%3A%5Cx.png", NavigationVerdict::drop},
      {"mailto:a@b.c", NavigationVerdict::drop},
      {"", NavigationVerdict::drop},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.url), c.verdict) << c.url;
}

TEST(PageRules, TheMicrophoneAndDeviceNamesAreForThePageAlone) {
  EXPECT_TRUE(permission_allowed("morvik://localhost/index.html", PermissionKind::microphone));
  EXPECT_TRUE(permission_allowed("morvik://localhost/index.html", PermissionKind::device_list));
  EXPECT_FALSE(permission_allowed("morvik://localhost/index.html", PermissionKind::camera));
  EXPECT_FALSE(permission_allowed("morvik://localhost/index.html", PermissionKind::other));
  EXPECT_FALSE(permission_allowed("https://evil.example/", PermissionKind::microphone));
  EXPECT_FALSE(permission_allowed("morvik://localhost.evil/", PermissionKind::microphone));
}

TEST(PageRules, PageMessagesAreReadStrictly) {
  const auto invoke = parse_page_message(R"({"kind":"invoke","id":4,"command":"settings_load","args":{"a":1}})");
  ASSERT_TRUE(invoke && std::holds_alternative<InvokeMessage>(*invoke));
  EXPECT_EQ(std::get<InvokeMessage>(*invoke).id, 4);
  EXPECT_EQ(std::get<InvokeMessage>(*invoke).command, "settings_load");
  EXPECT_EQ(std::get<InvokeMessage>(*invoke).args, (json{{"a", 1}}));
  const auto no_args = parse_page_message(R"({"kind":"invoke","id":5,"command":"mo2_status"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<InvokeMessage>(*no_args).args, json::object());

  const auto resize = parse_page_message(R"({"kind":"window","op":"resize","edge":"nw"})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(std::get<WindowOperation>(*resize).kind, WindowOperation::Kind::resize);
  EXPECT_EQ(std::get<WindowOperation>(*resize).edge, WindowEdge::north_west);
  EXPECT_TRUE(parse_page_message(R"({"kind":"shown"})"));

  for (const char* refused : {
           "", "not json", "[]", R"({"kind":"invoke","id":"4","command":"x"})", R"({"kind":"invoke","id":1.5,"command":"x"})",
           R"({"kind":"invoke","id":4,"command":7})", R"({"kind":"invoke","command":"x"})", R"({"kind":"window","op":"explode"})",
           R"({"kind":"window","op":"resize"})", R"({"kind":"window","op":"resize","edge":"middle"})", R"({"kind":"settle"})",
           R"({"op":"close"})", R"({"kind":["window"],"op":"close"})"}) {
    EXPECT_FALSE(parse_page_message(refused)) << refused;
  }
  std::string deep = R"({"kind":"invoke","id":1,"command":"x","args":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  EXPECT_FALSE(parse_page_message(deep)) << "nested past the limit";
}

TEST(PageRules, AnswersAndEventsTravelAsOneMessageEach) {
  EXPECT_EQ(settle_message(3, CommandResult(json{{"ok", true}})),
            (json{{"kind", "settle"}, {"id", 3}, {"ok", true}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(settle_message(4, std::unexpected(std::string("missing argument"))),
            (json{{"kind", "settle"}, {"id", 4}, {"ok", false}, {"value", "missing argument"}}));
  EXPECT_EQ(event_message("launch:queue", nullptr), (json{{"kind", "event"}, {"event", "launch:queue"}, {"payload", nullptr}}));
  // Nothing outside ASCII, and no raw line separators, in what becomes script or message text.
  const auto text = ascii_json(json{{"file", "Zażółć \u2028</script>"}});
  for (const unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(json::parse(text)["file"], "Zażółć \u2028</script>");
}

}  // namespace
}  // namespace morvik
