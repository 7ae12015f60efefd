/*
 * Checks the LiveKit tokens and the answer that carries them to a client. Tokens made by the
 * server are taken apart here with OpenSSL and Boost.JSON, so an error in the server's own
 * encoding cannot cancel itself out in the test. The tests then cover the fixed claim text, the
 * names of rooms and identities, the settings that count as configured, and the room key and ICE
 * servers in the answer. Tests that use the current time allow for the clock moving on between two
 * calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/base/app_state.hpp"
#include "server/base/e2ee.hpp"
#include "server/voice/media.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/ice.hpp"

namespace tovik::voice {
namespace {

namespace bj = boost::json;

// Decoding written here on purpose, apart from the server's own base64url and HMAC code.
std::string base64url_decode(std::string_view text) {
  // EVP_DecodeBlock knows the standard alphabet and whole groups of four characters, so the two
  // url-safe characters are swapped back and the padding that tokens leave out is added again.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  EXPECT_GE(length, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives length 3, and taking off
  // the 2 padding characters leaves the single byte "A". For empty text the unsigned arithmetic
  // wraps round to a padding of 0.
  const auto padding = standard.size() - standard.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  // The digest is raw bytes that may include zeros, so the string is built with the length HMAC
  // reported, 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

struct Decoded {
  bj::object header;
  std::string claims_text;
  bj::object claims;
  bool signature_valid = false;
};

// Splits a token at its two dots and checks the signature over the encoded text before the second
// dot, exactly as it was sent. Parsing throws on a malformed part, while a wrong signature is just
// recorded for the caller to test.
Decoded decode(const std::string& token, std::string_view secret) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << token;
  Decoded decoded;
  decoded.header = bj::parse(base64url_decode(token.substr(0, first))).as_object();
  decoded.claims_text = base64url_decode(token.substr(first + 1, second - first - 1));
  decoded.claims = bj::parse(decoded.claims_text).as_object();
  decoded.signature_valid =
      base64url_decode(token.substr(second + 1)) == hmac_sha256(secret, std::string_view(token).substr(0, second));
  EXPECT_EQ(token.find('='), std::string::npos) << "base64url without padding";
  return decoded;
}

// A Boost.JSON object is walked in the order its members were read, so comparing this list checks
// the order of the written keys as well as their presence.
std::vector<std::string> keys_of(const bj::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(MediaTokens, ClaimsAndGrantsDecodeIndependently) {
  struct Case {
    MediaGrant grant;
    std::vector<std::string> video_keys;
  };
  const Case cases[] = {
      {MediaGrant::join, {"roomJoin", "room"}},
      {MediaGrant::watch_only, {"roomJoin", "room", "canPublish", "canPublishData"}},
  };
  for (const auto& c : cases) {
    // Claims hold whole seconds, so the token's start time is held between two readings of the
    // clock; an exact comparison would fail whenever a second passes in between.
    const auto before = unix_now();
    const auto token = generate_livekit_token("api-key", "api-secret", "server:s1:channel:c1", "u1", "Ann \"A\"",
                                              tovik::now(), c.grant);
    const auto after = unix_now();
    const auto decoded = decode(token, "api-secret");

    EXPECT_TRUE(decoded.signature_valid);
    EXPECT_EQ(decoded.header.at("alg").as_string(), "HS256");
    EXPECT_EQ(decoded.header.at("typ").as_string(), "JWT");
    EXPECT_EQ(keys_of(decoded.claims), (std::vector<std::string>{"iss", "sub", "name", "exp", "nbf", "video"}));
    EXPECT_EQ(decoded.claims.at("iss").as_string(), "api-key");
    EXPECT_EQ(decoded.claims.at("sub").as_string(), "u1");
    EXPECT_EQ(decoded.claims.at("name").as_string(), "Ann \"A\"");
    const auto nbf = decoded.claims.at("nbf").to_number<std::uint64_t>();
    EXPECT_GE(nbf, before);
    EXPECT_LE(nbf, after);
    // A token lasts 21600 seconds, which is six hours from its start.
    EXPECT_EQ(decoded.claims.at("exp").to_number<std::uint64_t>(), nbf + 21600);
    const auto& video = decoded.claims.at("video").as_object();
    EXPECT_EQ(keys_of(video), c.video_keys);
    EXPECT_EQ(video.at("roomJoin").as_bool(), true);
    EXPECT_EQ(video.at("room").as_string(), "server:s1:channel:c1");
    // A join grant leaves the publish permissions out altogether, as the key list shows; the
    // watch-only grant writes them as false.
    if (c.grant == MediaGrant::watch_only) {
      EXPECT_EQ(video.at("canPublish").as_bool(), false);
      EXPECT_EQ(video.at("canPublishData").as_bool(), false);
    }
  }
}

TEST(MediaTokens, FixedSecondGivesTheSameTokenAndTheExactClaimText) {
  // With the time passed in, the whole text can be compared: 1700000000 + 21600 gives the expiry
  // 1700021600.
  const auto claims = livekit_claims("k", "dm:d1", "u1:screen", "Ann (Screen)", 1700000000);
  EXPECT_EQ(livekit_claims_json(claims),
            R"json({"iss":"k","sub":"u1:screen","name":"Ann (Screen)","exp":1700021600,"nbf":1700000000,)json"
            R"json("video":{"roomJoin":true,"room":"dm:d1"}})json");
  EXPECT_EQ(encode_livekit_token("s", claims), encode_livekit_token("s", claims));
  EXPECT_NE(encode_livekit_token("s", claims), encode_livekit_token("t", claims));

  // Minted now: two tokens of one second are identical.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto second = unix_now();
    const auto a = generate_livekit_token("k", "s", "r", "u", "n", tovik::now());
    const auto b = generate_livekit_token("k", "s", "r", "u", "n", tovik::now());
    // If the second changed while the two tokens were made, they may rightly differ, so the
    // attempt is thrown away and made again, up to five times.
    if (unix_now() != second) continue;
    EXPECT_EQ(a, b);
    return;
  }
  FAIL() << "could not mint two tokens within one second";
}

TEST(MediaTokens, RoomNamesAndIdentities) {
  EXPECT_EQ(server_voice_room("s1", "c1"), "server:s1:channel:c1");
  EXPECT_EQ(dm_call_room("d1"), "dm:d1");
  EXPECT_EQ(screen_share_identity("u1"), "u1:screen");
  const auto first = preview_identity("u1");
  const auto second = preview_identity("u1");
  EXPECT_NE(first, second);
  for (const auto& identity : {first, second}) {
    ASSERT_TRUE(identity.starts_with("u1:preview:")) << identity;
    // The prefix "u1:preview:" is 11 characters long, so what remains is the hexadecimal part; 16
    // digits are enough for a 64-bit number.
    const auto hex = identity.substr(11);
    EXPECT_FALSE(hex.empty());
    EXPECT_LE(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
    EXPECT_TRUE(hex == "0" || hex.front() != '0') << "no leading zeros: " << identity;
  }
}

TEST(MediaTokens, BlankSettingsCountAsNotConfigured) {
  struct Case {
    std::optional<std::string> url, key, secret;
    bool configured;
    std::optional<std::string> warning;
  };
  // A setting that is absent is no cause for a warning, even when the others are present. One that
  // is present but blank is named in the warning, and several are listed together: a url of white
  // space and an empty key give "LIVEKIT_URL, LIVEKIT_API_KEY".
  const Case cases[] = {
      {"wss://media.example", "k", "s", true, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {"wss://media.example", std::nullopt, "s", false, std::nullopt},
      {"wss://media.example", "k", "", false, "Voice is not configured: LIVEKIT_API_SECRET set but empty"},
      {" \t", "", "s", false, "Voice is not configured: LIVEKIT_URL, LIVEKIT_API_KEY set but empty"},
  };
  for (const auto& c : cases) {
    AppState state;
    state.livekit_url = c.url;
    state.livekit_api_key = c.key;
    state.livekit_api_secret = c.secret;
    EXPECT_EQ(media_server(state).has_value(), c.configured) << c.url.value_or("-") << c.key.value_or("-");
    EXPECT_EQ(blank_media_settings_warning(state), c.warning);
  }
}

TEST(MediaTokens, AnswerCarriesTheRoomKeyAndTheIceServersOnlyWhenConfigured) {
  AppState state;
  state.jwt_secret = "token-secret";
  const MediaServer media{"wss://media.example", "k", "s"};
  const auto room = server_voice_room("s1", "c1");

  const auto bare = issue_room_access(state, media, room, "u1", "Ann");
  EXPECT_EQ(bare.url, "wss://media.example");
  EXPECT_EQ(bare.e2ee_key, e2ee::room_media_key("token-secret", room));
  EXPECT_EQ(bare.e2ee_key.size(), 64u);
  // Without servers the field is left out of the JSON, not written as null or as an empty list.
  EXPECT_EQ(json::to_json(bare).find("ice_servers"), std::string::npos);
  EXPECT_TRUE(decode(bare.token, "s").signature_valid);

  state.ice_servers = std::make_shared<const std::vector<model::IceServerConfig>>(
      std::vector<model::IceServerConfig>{{{"stun:stun.example:3478"}, std::nullopt, std::nullopt}});
  const auto with_ice = issue_room_access(state, media, room, "u1:screen", "Ann (Screen)");
  // The screen share joins the same room under another identity and must be able to decrypt it, so
  // the key depends on the secret and the room alone.
  EXPECT_EQ(with_ice.e2ee_key, bare.e2ee_key) << "one key per room, whatever the identity";
  const auto written = bj::parse(json::to_json(with_ice)).as_object();
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"token", "url", "e2ee_key", "ice_servers"}));
  EXPECT_EQ(bj::serialize(written.at("ice_servers")), R"([{"urls":["stun:stun.example:3478"]}])");
}

}  // namespace
}  // namespace tovik::voice
