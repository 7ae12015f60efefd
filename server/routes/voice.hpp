#pragma once

// The voice routes: media tokens for voice, stream previews and screen shares (the minting itself is
// server/voice/media.hpp), the list of who is in voice in a server, and moderators' moves and
// disconnections. Errors are {"error": text}; the texts are listed per handler.
//
//   POST /voice/token                        {"channel_id"}  -> VoiceTokenResponse
//   POST /voice/preview-token                {"channel_id"}  -> VoiceTokenResponse (watch-only)
//   POST /voice/screen-share-token           {"channel_id"}  -> VoiceTokenResponse (voice channel or call)
//   GET  /servers/{server_id}/voice-states                   -> [VoiceState]
//   POST /servers/{server_id}/voice/move     {"user_id", "channel_id"?}  -> 204
//
// The server never moves anybody itself: a move sends "voice_force_move" to the member's
// connections and his client joins the destination over the gateway; a disconnection deletes the
// voice state, announces the removal and then sends "voice_force_disconnect".

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::voice_routes {

// Each token route answers, in order: 503 "Voice not configured" unless all three media settings
// have a value; 500 "Database error" when the channel lookup fails; then per route:
// - token: 403 "Not authorized or not a voice channel", the VIEW_CHANNEL check's answer, 500
//   "Database error" when the caller's names cannot be read.
// - preview: 403 "Not authorized for this channel", the VIEW_CHANNEL check's answer. A new
//   identity every call; the token may only watch.
// - screen share: for a voice channel, the VIEW_CHANNEL check's answer, then 500 "Database error" or
//   403 "Join the voice channel before screen sharing"; any other id is taken as a conversation,
//   403 "Not authorized for this channel" without a call there, 403 "No active DM call for this
//   channel" unless the call is accepted and the caller one of its two users. The name is the
//   display name (or "Unknown") and " (Screen)".

// POST /voice/token
http::Response get_voice_token(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /voice/screen-share-token
http::Response get_screen_share_token(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /voice/preview-token
http::Response get_preview_token(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /servers/{server_id}/voice-states: the voice states in the channels the caller may view, in
// the database's order. 403 "Not a member" (also for an unknown server), 500 "Database error".
http::Response get_voice_states(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{server_id}/voice/move. Checks in order: MOVE_MEMBERS (the permission check's
// answer); 400 "Use your own voice controls to move or disconnect yourself"; 404 "Server not found",
// 403 "Cannot move the server owner"; 404 "Member not found"; the position lookups' answers, 403
// "Cannot move members with roles at or above your highest role"; 404 "Member is not in voice"
// (in this server); the caller's VIEW_CHANNEL on the member's channel. Without a destination: the
// disconnection (500 "Failed to update voice state"). The member's own channel: 204 and nothing
// else. Otherwise 404 "Voice channel not found", 400 "Destination is not a voice channel", the
// caller's VIEW_CHANNEL on it, 403 "Member cannot access that voice channel"; a member without a
// live connection loses his stale state and gets 409 "Member is no longer connected to voice".
// Failed reads answer 500 "Database error".
http::Response move_voice_member(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::voice_routes
