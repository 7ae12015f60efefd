/*
 * Checks how the ICE server setting becomes a list of servers, first with text handed straight to
 * the parser and then through the environment variable. A result has two layers: the outer one
 * fails with an error text, the inner one is empty when no server is configured, so a blank
 * setting is a success with nothing inside. The last test changes the process environment, so its
 * steps of setting, loading and unsetting must keep their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/voice/ice_servers.hpp"

namespace tovik::voice {
namespace {

using model::IceServerConfig;

TEST(IceServers, BlankValuesAndEmptyListsMeanNoServers) {
  // U+3000 is the ideographic space, so blankness has to be judged on Unicode white space, not on
  // ASCII alone.
  for (const char* text : {"", "  \n\t", "\u3000", "[]", " [ ] "}) {
    const auto parsed = parse_livekit_ice_servers_json(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_FALSE(parsed->has_value()) << text;
  }
}

TEST(IceServers, EntriesAreTrimmedAndKeepTheirLetterCase) {
  // In the raw string "\t" is a JSON escape, so the credential reaches the trimming as a real tab
  // and ends up absent, like a null one. The blank url inside the array is dropped without failing
  // its entry.
  const auto parsed = parse_livekit_ice_servers_json(
      R"([{"urls":" STUN:stun.example:3478 "},)"
      R"({"urls":["turn:a.example", "  ", "TURNS:b.example"],"username":" user ","credential":"\t"},)"
      R"({"urls":"stun:","username":null}])");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  const std::vector<IceServerConfig> expected{
      {{"STUN:stun.example:3478"}, std::nullopt, std::nullopt},
      {{"turn:a.example", "TURNS:b.example"}, "user", std::nullopt},
      {{"stun:"}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(**parsed, expected);
}

TEST(IceServers, BadEntriesFailTheWholeList) {
  struct Case {
    const char* text;
    std::string error;
  };
  const std::string scheme_error = "ICE server url at index 1 must start with stun:, stuns:, turn:, or turns:";
  for (const auto& [text, error] : std::vector<Case>{
           {R"([{"urls":"stun:ok"},{"urls":"http://x"}])", scheme_error},
           {R"([{"urls":"stun:ok"},{"urls":["stun:fine","stun"]}])", scheme_error},
           {R"([{"urls":"stun:ok"},{"urls":"tur"}])", scheme_error},
           {R"([{"urls":[" ",""]}])", "ICE server at index 0 must include at least one url"},
       }) {
    const auto parsed = parse_livekit_ice_servers_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
  for (const char* text : {R"([{"username":"u"}])", R"([{"urls":"stun:a","urls":"stun:b"}])",
                           R"([{"urls":5}])", "[", R"({"urls":"stun:a"})"}) {
    const auto parsed = parse_livekit_ice_servers_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("TOVIK_ICE_SERVERS_JSON is not valid ICE server JSON: ")) << parsed.error();
    // The middle of the message belongs to the JSON reader, so just the prefix and the presence of
    // a position are fixed here.
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
}

TEST(IceServers, EnvironmentVariableIsReadAsUtf8) {
  ::unsetenv("TOVIK_ICE_SERVERS_JSON");
  auto loaded = load_livekit_ice_servers_from_env();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  ::setenv("TOVIK_ICE_SERVERS_JSON", R"([{"urls":"stun:stun.example"}])", 1);
  loaded = load_livekit_ice_servers_from_env();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->size(), 1u);

  ::setenv("TOVIK_ICE_SERVERS_JSON", "[\xff]", 1);
  // The byte 0xff cannot occur in UTF-8; the encoding has to be checked before the JSON, or a
  // syntax error would be reported instead.
  loaded = load_livekit_ice_servers_from_env();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "TOVIK_ICE_SERVERS_JSON must be valid UTF-8");
  ::unsetenv("TOVIK_ICE_SERVERS_JSON");
}

}  // namespace
}  // namespace tovik::voice
