/*
 * Turns the media-server settings, a room name and an identity into a signed token and the answer
 * record around it. The main path is issue_room_access: generate_livekit_token builds the claims,
 * writes them as JSON and signs them, then voice_token_response adds the address, the room's media
 * key and the ICE servers. Callers get the settings from media_server first, since the later steps
 * take them as given and do not look for blanks. Nothing here keeps state of its own.
 */
#include "server/voice/media.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "server/auth/jwt.hpp"
#include "server/base/text.hpp"
#include "server/base/crypto.hpp"
#include "server/base/e2ee.hpp"
#include "shared/json/writer.hpp"

namespace tovik::voice {

namespace {

// An unset setting and one of white space only both count as missing. Trimming serves the test
// alone: " k " passes and is later used with its spaces.
bool has_value(const std::optional<std::string>& setting) {
  return setting && !text::trim_white_space(*setting).empty();
}

// Unset gives false here, which is the difference from !has_value: leaving voice unconfigured is
// no reason for a warning.
bool is_blank(const std::optional<std::string>& setting) { return setting && !has_value(setting); }

}  // namespace

std::optional<MediaServer> media_server(const AppState& state) {
  if (!has_value(state.livekit_url) || !has_value(state.livekit_api_key) || !has_value(state.livekit_api_secret)) {
    return std::nullopt;
  }
  // The result holds views into the strings of `state`, so it must not outlive them or be kept
  // across a change to them.
  return MediaServer{*state.livekit_url, *state.livekit_api_key, *state.livekit_api_secret};
}

std::optional<std::string> blank_media_settings_warning(const AppState& state) {
  const std::pair<std::string_view, const std::optional<std::string>*> settings[] = {
      {"LIVEKIT_URL", &state.livekit_url},
      {"LIVEKIT_API_KEY", &state.livekit_api_key},
      {"LIVEKIT_API_SECRET", &state.livekit_api_secret},
  };
  std::string blank;
  for (const auto& [name, value] : settings) {
    if (!is_blank(*value)) continue;
    // The separator goes before each name but the first: with the address and the secret blank,
    // the text lists "LIVEKIT_URL, LIVEKIT_API_SECRET".
    if (!blank.empty()) blank += ", ";
    blank += name;
  }
  if (blank.empty()) return std::nullopt;
  return "Voice is not configured: " + blank + " set but empty";
}

// The room name goes into the token and also into the derivation of the room's media key, so a
// change of this format changes both. Participants who are to meet need exactly the same text.
std::string server_voice_room(std::string_view server_id, std::string_view channel_id) {
  return fmt::format("server:{}:channel:{}", server_id, channel_id);
}

std::string dm_call_room(std::string_view dm_channel_id) { return fmt::format("dm:{}", dm_channel_id); }

std::string screen_share_identity(std::string_view user_id) { return fmt::format("{}:screen", user_id); }

std::string preview_identity(std::string_view user_id) {
  std::array<unsigned char, 8> bytes{};
  crypto::random_bytes(bytes);
  std::uint64_t value = 0;
  // The byte order of the machine decides the number, which does not matter for random bytes. The
  // hex form is not padded, so its length varies: 255 would end the identity in "ff".
  std::memcpy(&value, bytes.data(), bytes.size());
  return fmt::format("{}:preview:{:x}", user_id, value);
}

// `minted_at` sets both ends of the validity: 1000 gives nbf 1000 and exp 22600.
LiveKitClaims livekit_claims(std::string_view api_key, std::string_view room, std::string_view identity,
                             std::string_view name, std::uint64_t minted_at, MediaGrant grant) {
  return LiveKitClaims{
      .iss = std::string(api_key),
      .sub = std::string(identity),
      .name = std::string(name),
      .exp = minted_at + livekit_token_lifetime_seconds,
      .nbf = minted_at,
      .room = std::string(room),
      .grant = grant,
  };
}

std::string livekit_claims_json(const LiveKitClaims& claims) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.plain_key("iss");
  w.string(claims.iss);
  w.plain_key("sub");
  w.string(claims.sub);
  w.plain_key("name");
  w.string(claims.name);
  w.plain_key("exp");
  w.unsigned_integer(claims.exp);
  w.plain_key("nbf");
  w.unsigned_integer(claims.nbf);
  w.plain_key("video");
  w.begin_object();
  w.plain_key("roomJoin");
  w.boolean(true);
  w.plain_key("room");
  w.string(claims.room);
  // A join grant writes neither key instead of writing them as true; the grant itself never
  // appears in the JSON. Both keys belong inside "video", so they must come before the first
  // end_object.
  if (claims.grant == MediaGrant::watch_only) {
    w.plain_key("canPublish");
    w.boolean(false);
    w.plain_key("canPublishData");
    w.boolean(false);
  }
  w.end_object();
  w.end_object();
  return out;
}

std::string encode_livekit_token(std::string_view api_secret, const LiveKitClaims& claims) {
  return auth::sign_hs256(api_secret, livekit_claims_json(claims));
}

std::string generate_livekit_token(std::string_view api_key, std::string_view api_secret, std::string_view room,
                                   std::string_view identity, std::string_view name, Timestamp now,
                                   MediaGrant grant) {
  // A clock set before 1970 gives negative seconds, which the cast would turn into a huge number
  // (-5 becomes 18446744073709551611), and adding the lifetime could then wrap around. Such times
  // count as 0.
  const auto minted_at = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds(now), 0));
  return encode_livekit_token(api_secret, livekit_claims(api_key, room, identity, name, minted_at, grant));
}

model::VoiceTokenResponse voice_token_response(const AppState& state, std::string token, std::string url,
                                               std::string e2ee_key) {
  model::VoiceTokenResponse response{std::move(token), std::move(url), std::move(e2ee_key), std::nullopt};
  // Without configured servers the field stays nullopt, as initialised above.
  if (state.ice_servers) response.ice_servers = *state.ice_servers;
  return response;
}

// The token and the media key are made from the same `room`, so the key returned fits the room the
// token opens. They rest on different secrets: the API secret signs, the JWT secret feeds the key.
model::VoiceTokenResponse issue_room_access(const AppState& state, const MediaServer& media, std::string_view room,
                                            std::string_view identity, std::string_view name, MediaGrant grant) {
  return voice_token_response(state,
                              generate_livekit_token(media.api_key, media.api_secret, room, identity, name,
                                                     state.clock.wall(), grant),
                              std::string(media.url), e2ee::room_media_key(state.jwt_secret, room));
}

std::expected<model::VoiceTokenResponse, std::string> issue_server_voice_token(const AppState& state,
                                                                               std::string_view server_id,
                                                                               std::string_view channel_id,
                                                                               std::string_view user_id,
                                                                               std::string_view display_name) {
  const auto media = media_server(state);
  if (!media) return std::unexpected(std::string("Voice is not configured"));
  // Only the settings are checked here; the ids are used as given. The omitted grant means
  // MediaGrant::join.
  return issue_room_access(state, *media, server_voice_room(server_id, channel_id), user_id, display_name);
}

}  // namespace tovik::voice
