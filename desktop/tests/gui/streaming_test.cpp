// The capture and streaming commands through the page: the source list without the host's own
// window, thumbnails over a channel, and a share into the scripted room whose events reach the
// page.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "desktop/capture/source_id.hpp"
#include "desktop/tests/support/host_process.hpp"
#include "desktop/tests/support/x_fixture.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

// Starts recording the events `names` in the page (window.streamEvents).
void record_events(HostProcess& host, std::initializer_list<std::string_view> names) {
  boost::json::array list;
  for (auto name : names) list.emplace_back(name);
  host.eval("window.streamEvents = []; for (const name of " + boost::json::serialize(list) +
            ") window.__TOVIK_HOST__.listen(name, (payload) => window.streamEvents.push({ name, payload }));"
            " return true;");
}

boost::json::array recorded(HostProcess& host) {
  const auto value = host.eval("return window.streamEvents;");
  return value.is_array() ? value.as_array() : boost::json::array{};
}

std::size_t count_of(const boost::json::array& events, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.at("name").is_string() && e.at("name").get_string() == name;
  }));
}

TEST(StreamingCommands, SourcesAndThumbnailsReachThePage) {
  XFixture x;
  const auto editor = x.window({.title = "Editor", .app = "Code", .x = 700, .y = 500, .width = 400, .height = 300,
                                .colour = 0x2060c0});
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  const std::string editor_id = source_id(SourceKind::window, editor);

  const Invoked listed = host.invoke("list_capture_sources");
  ASSERT_TRUE(listed.ok) << listed.error;
  const auto xid = host.xid("main");
  ASSERT_TRUE(xid);
  bool found = false;
  for (const auto& source : listed.value.as_array()) {
    EXPECT_NE(source.at("id"), source_id(SourceKind::window, static_cast<std::uint32_t>(*xid)).c_str())
        << "the host's own window is listed";
    if (source.at("id") == editor_id.c_str()) {
      found = true;
      EXPECT_EQ(source.at("title"), "Editor");
      EXPECT_EQ(source.at("app_name"), "Code");
      EXPECT_EQ(source.at("thumbnail"), "");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(listed.value.as_array().front().at("kind"), "monitor");

  record_events(host, {"thumbnails-1"});
  const Invoked asked = host.invoke(
      "load_source_thumbnails",
      {{"sourceIds", boost::json::array{"window:abc", editor_id.c_str()}}, {"onThumbnail", "thumbnails-1"}});
  ASSERT_TRUE(asked.ok) << asked.error;
  EXPECT_EQ(asked.value, nullptr);
  ASSERT_TRUE(eventually([&] { return count_of(recorded(host), "thumbnails-1") == 1; }));
  const auto thumbnail = recorded(host).front().at("payload");
  EXPECT_EQ(thumbnail.at("id"), editor_id.c_str());
  EXPECT_TRUE(std::string_view(thumbnail.at("thumbnail").as_string()).starts_with("/9j/")) << "Base64 of a JPEG";
  EXPECT_EQ(host.invoke("check_screen_recording_permission").value, true);
  EXPECT_EQ(host.invoke("open_screen_recording_settings").value, nullptr);
}

TEST(StreamingCommands, AShareIntoTheScriptedRoomSendsItsEventsToThePage) {
  XFixture x;
  const auto window = x.window({.title = "Slides", .app = "Impress", .width = 320, .height = 240});
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path(), .env = {{"TOVIK_TEST_MEDIA_ROOM", "fake"}}});
  host.wait_for_page();
  record_events(host, {"streaming-preview", "streaming-ended", "streaming-error", "streaming-warning"});

  boost::json::object args{{"sourceId", source_id(SourceKind::window, window)},
                           {"livekitUrl", "http://media.example"},
                           {"livekitToken", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJlLXNpZ25hdHVyZQ"},
                           {"fps", 15},
                           {"maxWidth", 0},
                           {"maxHeight", 0},
                           {"iceServers", boost::json::array{boost::json::object{{"urls", boost::json::array{"turn:t"}},
                                                                                 {"username", "u"},
                                                                                 {"credential", "secret-credential"}}}}};
  const Invoked refused = host.invoke("start_streaming", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "livekitUrl must be a wss:// or https:// address (ws:// or http:// only to this machine)");

  // The address as the browser's media client takes it: https becomes wss.
  args["livekitUrl"] = "https://media.example?access_token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  EXPECT_EQ(host.invoke("get_streaming_stats").value, (boost::json::object{{"active", false}}));
  // The ICE servers are read by the wire model's rules: "urls" is a text or a list of texts.
  boost::json::object wrong_ice = args;
  wrong_ice["iceServers"] = boost::json::array{boost::json::object{{"urls", 5}}};
  const Invoked refused_ice = host.invoke("start_streaming", wrong_ice);
  EXPECT_FALSE(refused_ice.ok);
  EXPECT_TRUE(refused_ice.error.starts_with(R"(start_streaming: argument "iceServers" must be a list of ICE servers: )"))
      << refused_ice.error;
  EXPECT_EQ(host.invoke("get_streaming_stats").value, (boost::json::object{{"active", false}}));
  const Invoked started = host.invoke("start_streaming", args);
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, nullptr);
  ASSERT_TRUE(eventually([&] { return count_of(recorded(host), "streaming-preview") >= 1; }));
  const auto preview = recorded(host).front().at("payload");
  EXPECT_TRUE(std::string_view(preview.as_string()).starts_with("data:image/jpeg;base64,"));
  const auto stats = host.invoke("get_streaming_stats").value;
  EXPECT_EQ(stats.at("active"), true);
  EXPECT_EQ(stats.at("sid"), "TR_fake");
  EXPECT_EQ(host.invoke("hardware_encode_supported").value, false);
  EXPECT_TRUE(host.invoke("set_streaming_preview_enabled", {{"enabled", false}}).ok);
  const Invoked refresh = host.invoke("refresh_streaming_token", {{"newToken", "x"}});
  EXPECT_FALSE(refresh.ok);
  EXPECT_TRUE(refresh.error.starts_with("unsupported: ")) << refresh.error;

  ASSERT_TRUE(host.invoke("stop_streaming").ok);
  ASSERT_TRUE(eventually([&] { return count_of(recorded(host), "streaming-ended") == 1; }));
  EXPECT_EQ(host.invoke("get_streaming_stats").value, (boost::json::object{{"active", false}}));
  EXPECT_EQ(count_of(recorded(host), "streaming-error"), 0U);

  const std::string log = host.log();
  EXPECT_NE(log.find("Streaming: connecting to wss://media.example"), std::string::npos);
  EXPECT_NE(log.find("Streaming: using 1 configured ICE server(s)"), std::string::npos);
  EXPECT_EQ(log.find("eyJhbGciOiJIUzI1NiJ9"), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find("secret-credential"), std::string::npos) << "a TURN credential reached the log";
}

}  // namespace
}  // namespace tovik_app::test
