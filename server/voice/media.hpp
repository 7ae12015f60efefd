#pragma once

// Media-server access. Voice, camera and screen media travel through the outside media server; the
// chat server decides who may enter which room and proves it with a signed token (HS256 under the
// API secret, issued under the API key, valid six hours). Every token goes out with the room's media
// key and the configured ICE servers. Every place that mints a token (voice joins over the gateway,
// direct calls, the HTTP token routes) goes through here:
//
//   const auto media = voice::media_server(state);
//   if (!media) return err(503, "Voice not configured");
//   const std::string room = voice::server_voice_room(server_id, channel_id);
//   return http::json_response(200, voice::issue_room_access(state, *media, room, caller.user_id, display_name));
//
//   auto access = voice::issue_server_voice_token(state, server_id, channel_id, user_id, display_name);
//   if (!access) reject(access.error());   // "Voice is not configured"
//
// Room names: "server:<server id>:channel:<channel id>" for a voice channel, "dm:<conversation id>"
// for a direct call. Identities: the user id for voice and calls, "<user id>:screen" for a screen
// share, "<user id>:preview:<random hex>" for a stream preview, so one user can hold all of them
// in one room at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "shared/model/responses.hpp"

namespace tovik::voice {

inline constexpr std::uint64_t livekit_token_lifetime_seconds = 21600;

// The three media-server settings, borrowed from the server state.
struct MediaServer {
  std::string_view url;
  std::string_view api_key;
  std::string_view api_secret;
};

// The settings when all three are set to something other than white space; otherwise voice is not
// configured (a blank key or secret must never sign a token).
std::optional<MediaServer> media_server(const AppState& state);

// The one start-up warning when any of LIVEKIT_URL, LIVEKIT_API_KEY or LIVEKIT_API_SECRET is set but
// blank; nothing when each is either unset or has a value.
std::optional<std::string> blank_media_settings_warning(const AppState& state);

std::string server_voice_room(std::string_view server_id, std::string_view channel_id);
std::string dm_call_room(std::string_view dm_channel_id);
std::string screen_share_identity(std::string_view user_id);
// A new identity at every call: "<user id>:preview:" and a random 64-bit value in lower-case hex.
std::string preview_identity(std::string_view user_id);

// What a token lets its holder do in the room: join it, or (a preview) only watch, without
// publishing media or data.
enum class MediaGrant : std::uint8_t { join, watch_only };

// The claim set, written in this order: "iss", "sub", "name", "exp", "nbf", "video" with "roomJoin"
// true and "room" (a watch-only grant adds "canPublish" and "canPublishData", both false).
struct LiveKitClaims {
  std::string iss;
  std::string sub;
  std::string name;
  std::uint64_t exp = 0;
  std::uint64_t nbf = 0;
  std::string room;
  MediaGrant grant = MediaGrant::join;
};

// Claims minted at the Unix second `minted_at`: valid from then for six hours.
LiveKitClaims livekit_claims(std::string_view api_key, std::string_view room, std::string_view identity,
                             std::string_view name, std::uint64_t minted_at, MediaGrant grant = MediaGrant::join);
std::string livekit_claims_json(const LiveKitClaims& claims);
// The compact HS256 token; deterministic for given claims and secret.
std::string encode_livekit_token(std::string_view api_secret, const LiveKitClaims& claims);

// A token minted at `now`. Two calls within one second with the same arguments give the same token.
std::string generate_livekit_token(std::string_view api_key, std::string_view api_secret, std::string_view room,
                                   std::string_view identity, std::string_view name, Timestamp now,
                                   MediaGrant grant = MediaGrant::join);

// The answer record of a token: the three texts and a copy of the configured ICE servers (the key is
// left out when none are configured).
model::VoiceTokenResponse voice_token_response(const AppState& state, std::string token, std::string url,
                                               std::string e2ee_key);

// A token for `identity` in `room`, with the media-server address, the room's media key (derived
// from the token secret and the room name) and the ICE servers.
model::VoiceTokenResponse issue_room_access(const AppState& state, const MediaServer& media, std::string_view room,
                                            std::string_view identity, std::string_view name,
                                            MediaGrant grant = MediaGrant::join);

// The access for the voice room of a server's voice channel under the user's own identity, or the
// text "Voice is not configured" when the media settings are missing or blank.
std::expected<model::VoiceTokenResponse, std::string> issue_server_voice_token(const AppState& state,
                                                                               std::string_view server_id,
                                                                               std::string_view channel_id,
                                                                               std::string_view user_id,
                                                                               std::string_view display_name);

}  // namespace tovik::voice
