/*
 * Decides who gets a media token for which room, lists who is in voice, and lets moderators move
 * or disconnect members. The token handlers share one path: parse the body, require the media
 * settings, resolve the channel to a room through the permission checks, then issue access for
 * that room. The helpers hand back a finished refusal, either as the error of an expected or as a
 * filled optional, and the handlers return it unchanged. Nothing is kept here between requests:
 * memberships and voice states come from the database, direct calls and live connections from the
 * broker.
 */
#include "server/routes/voice.hpp"

#include <unordered_set>
#include <utility>

#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/voice/leave.hpp"
#include "server/voice/media.hpp"
#include "server/voice/records.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::voice_routes {

namespace {

// The voice layer's names (this namespace shares its last part).
using tovik::voice::dm_call_room;
using tovik::voice::find_member_voice_channel;
using tovik::voice::is_in_voice_channel;
using tovik::voice::issue_room_access;
using tovik::voice::leave_server_voice;
using tovik::voice::MediaGrant;
using tovik::voice::MediaServer;
using tovik::voice::media_server;
using tovik::voice::preview_identity;
using tovik::voice::query_voice_states;
using tovik::voice::screen_share_identity;
using tovik::voice::server_voice_room;

http::Response voice_not_configured() { return http::json_error(503, "Voice not configured"); }

// The server of the voice channel after its VIEW_CHANNEL check, or the answer that ends the route.
std::expected<std::string, http::Response> viewable_voice_channel(const AppState& state, std::string_view channel_id,
                                                                  std::string_view user_id,
                                                                  std::string_view not_found_text) {
  // The lookup has three outcomes: an error is a failed read, an empty optional means no voice
  // channel for this member, and a value is the server's id.
  auto server = find_member_voice_channel(*state.db, channel_id, user_id);
  if (!server) return std::unexpected(http::database_error(server.error().message));
  // The caller supplies the text because the token and preview routes word this refusal
  // differently.
  if (!*server) return std::unexpected(http::json_error(403, not_found_text));
  // This check needs the server id, so it can only follow the lookup. Its refusal keeps its own
  // status and text.
  if (auto viewed = db::require_channel_permission(*state.db, user_id, **server, channel_id, db::VIEW_CHANNEL);
      !viewed) {
    return std::unexpected(http::refusal_response(viewed.error()));
  }
  return std::move(**server);
}

// The grant defaults to join, so a route that must hand out less has to say so, as
// get_preview_token does with watch_only.
http::Response room_access(const AppState& state, const MediaServer& media, std::string_view room,
                           std::string_view identity, std::string_view name, MediaGrant grant = MediaGrant::join) {
  return http::json_response(200, issue_room_access(state, media, room, identity, name, grant));
}

// The room of the caller's screen share: his voice channel, or a direct call he takes part in.
std::expected<std::string, http::Response> screen_share_room(const AppState& state, std::string_view channel_id,
                                                             std::string_view user_id) {
  auto server = find_member_voice_channel(*state.db, channel_id, user_id);
  if (!server) return std::unexpected(http::database_error(server.error().message));
  // Every path in this block returns. Once the id is known as a server voice channel, a refusal
  // there cannot fall through to the direct call check below.
  if (*server) {
    if (auto viewed = db::require_channel_permission(*state.db, user_id, **server, channel_id, db::VIEW_CHANNEL);
        !viewed) {
      return std::unexpected(http::refusal_response(viewed.error()));
    }
    // Being allowed to view the channel is not enough: the database must also hold a voice state
    // for the caller in this very channel.
    const auto in_voice = is_in_voice_channel(*state.db, user_id, channel_id);
    if (!in_voice) return std::unexpected(http::database_error(in_voice.error().message));
    if (!*in_voice) return std::unexpected(http::json_error(403, "Join the voice channel before screen sharing"));
    return server_voice_room(**server, channel_id);
  }
  // The accepted call is the whole proof; the call entry is let go before the next database read.
  const auto call = state.broker->dm_calls().get(channel_id);
  if (!call) return std::unexpected(http::json_error(403, "Not authorized for this channel"));
  // Both conditions are needed: a call that is not yet accepted refuses even its own two users,
  // and an accepted one refuses everybody else.
  if (!(*call)->accepted || ((*call)->caller_id != user_id && (*call)->callee_id != user_id)) {
    return std::unexpected(http::json_error(403, "No active DM call for this channel"));
  }
  return dm_call_room(channel_id);
}

// The answers of a move that ends before anything is sent; nothing when the move may go on.
std::optional<http::Response> check_move_rights(const AppState& state, std::string_view caller_id,
                                                std::string_view server_id, std::string_view target_id) {
  auto& pool = *state.db;
  // The permission comes first, so a caller without it learns nothing from the later answers about
  // the server's owner or its members.
  if (auto allowed = db::require_permission(pool, caller_id, server_id, db::MOVE_MEMBERS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Tested before the owner check, so an owner who names himself gets this 400 and not the 403
  // about moving the owner.
  if (target_id == caller_id)
    return http::json_error(400, "Use your own voice controls to move or disconnect yourself");
  const auto owner = pool.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", server_id);
  if (!owner) return http::database_error(owner.error().message);
  if (!*owner) return http::json_error(404, "Server not found");
  // The owner is protected by his id, apart from the role positions compared below.
  if (**owner == target_id) return http::json_error(403, "Cannot move the server owner");
  // COUNT yields one row even when nothing matches, so a missing membership shows as 0 and not as
  // a missing row.
  const auto member = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM memberships WHERE user_id = ? AND server_id = ?", target_id, server_id);
  if (!member) return http::database_error(member.error().message);
  if (*member == 0) return http::json_error(404, "Member not found");
  const auto caller_position = db::get_highest_position(pool, caller_id, server_id);
  if (!caller_position) return http::refusal_response(caller_position.error());
  const auto target_position = db::get_highest_position(pool, target_id, server_id);
  if (!target_position) return http::refusal_response(target_position.error());
  // The caller has to stand above the target; by the refusal's wording an equal position is not
  // enough.
  if (!db::outranks(*caller_position, *target_position)) {
    return http::json_error(403, "Cannot move members with roles at or above your highest role");
  }
  return std::nullopt;
}

// The destination's answers; nothing when the member may be sent there.
std::optional<http::Response> check_destination(const AppState& state, std::string_view caller_id,
                                                std::string_view server_id, std::string_view target_id,
                                                std::string_view destination) {
  auto& pool = *state.db;
  // The server id in the condition keeps moves inside one server: a channel of another server
  // finds no row and answers 404, like an unknown id.
  const auto type = pool.query_optional<std::string>("SELECT channel_type FROM channels WHERE id = ? AND server_id = ?",
                                                     destination, server_id);
  if (!type) return http::database_error(type.error().message);
  if (!*type) return http::json_error(404, "Voice channel not found");
  if (**type != "voice") return http::json_error(400, "Destination is not a voice channel");
  if (auto viewed = db::require_channel_permission(pool, caller_id, server_id, destination, db::VIEW_CHANNEL);
      !viewed) {
    return http::refusal_response(viewed.error());
  }
  // The member needs access too, since it is his own client that joins the destination. The answer
  // is worded about the member, where the check above passes on the refusal that concerns the
  // caller.
  if (!db::require_channel_permission(pool, target_id, server_id, destination, db::VIEW_CHANNEL)) {
    return http::json_error(403, "Member cannot access that voice channel");
  }
  return std::nullopt;
}

}  // namespace

http::Response get_voice_token(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::VoiceTokenRequest>(request);
  if (!body) return std::move(body.error());
  const auto media = media_server(state);
  if (!media) return voice_not_configured();
  auto server = viewable_voice_channel(state, body->channel_id, caller.user_id, "Not authorized or not a voice channel");
  if (!server) return std::move(server.error());
  const auto names = state.db->query_optional<std::string, std::string>(
      "SELECT username, display_name FROM users WHERE id = ?", caller.user_id);
  if (!names) return http::database_error(names.error().message);
  // A caller whose user row is missing is answered as a database failure, not as a 404.
  if (!*names) return http::database_error("row not found");
  const auto& display_name = std::get<1>(**names);
  // The bare user id is the identity here; the preview and screen share routes each pass it
  // through a function of their own first.
  return room_access(state, *media, server_voice_room(*server, body->channel_id), caller.user_id, display_name);
}

http::Response get_preview_token(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::ScreenShareTokenRequest>(request);
  if (!body) return std::move(body.error());
  const auto media = media_server(state);
  if (!media) return voice_not_configured();
  auto server = viewable_voice_channel(state, body->channel_id, caller.user_id, "Not authorized for this channel");
  if (!server) return std::move(server.error());
  // The fixed name "(preview)" spares this route the read of the user's names.
  return room_access(state, *media, server_voice_room(*server, body->channel_id), preview_identity(caller.user_id),
                     "(preview)", MediaGrant::watch_only);
}

http::Response get_screen_share_token(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::ScreenShareTokenRequest>(request);
  if (!body) return std::move(body.error());
  const auto media = media_server(state);
  if (!media) return voice_not_configured();
  auto room = screen_share_room(state, body->channel_id, caller.user_id);
  if (!room) return std::move(room.error());
  const auto display_name =
      state.db->query_optional<std::string>("SELECT display_name FROM users WHERE id = ?", caller.user_id);
  // The name is not essential here: a failed read and a missing row both fall back to "Unknown",
  // where get_voice_token answers 500. A display name "Ada" becomes "Ada (Screen)".
  const std::string name = (display_name && *display_name ? **display_name : std::string("Unknown")) + " (Screen)";
  return room_access(state, *media, *room, screen_share_identity(caller.user_id), name);
}

http::Response get_voice_states(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto& pool = *state.db;
  const auto member = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM memberships WHERE user_id = ? AND server_id = ?", caller.user_id, server_id);
  if (!member) return http::database_error(member.error().message);
  // Membership is settled before the channels are read, so an outsider gets a 403 and not an empty
  // list.
  if (*member == 0) return http::json_error(403, "Not a member");
  const auto visible = db::get_visible_channels(pool, caller.user_id, server_id);
  if (!visible) return http::database_error(visible.error());
  std::vector<model::VoiceState> listed;
  // With no visible channel the answer is already known to be an empty list, and the voice states
  // are not read.
  if (!visible->empty()) {
    auto states = query_voice_states(pool, "WHERE vs.server_id = ?", server_id);
    if (!states) return http::database_error(states.error().message);
    // The set holds views into the strings of visible, which must stay alive and unchanged while
    // the set is in use.
    const std::unordered_set<std::string_view> viewable(visible->begin(), visible->end());
    for (auto& voice_state : *states) {
      // Filtering in a single pass keeps the order of the query. The states can be moved out
      // because the source list is not used again.
      if (viewable.contains(voice_state.channel_id)) listed.push_back(std::move(voice_state));
    }
  }
  return http::json_response(200, listed);
}

// Runs in stages: the caller's rights over the member, the member's present channel, then a
// disconnection or a move. Both depend on the channel read in the second stage, as the one to
// leave or the one to compare with the destination. Each refusal returns before any voice state is
// changed or any message is sent.
http::Response move_voice_member(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::MoveVoiceMemberRequest>(request);
  if (!body) return std::move(body.error());
  const std::string& target_id = body->user_id;
  if (auto refused = check_move_rights(state, caller.user_id, server_id, target_id)) return std::move(*refused);

  const auto current = state.db->query_optional<std::string>(
      "SELECT channel_id FROM voice_states WHERE user_id = ? AND server_id = ?", target_id, server_id);
  if (!current) return http::database_error(current.error().message);
  if (!*current) return http::json_error(404, "Member is not in voice");
  const std::string& current_channel = **current;
  // The caller must be able to view the channel the member is in, for a plain disconnection as
  // well as for a move.
  if (auto viewed =
          db::require_channel_permission(*state.db, caller.user_id, server_id, current_channel, db::VIEW_CHANNEL);
      !viewed) {
    return http::refusal_response(viewed.error());
  }

  // An absent channel_id asks for a disconnection; a present one, whatever its text, is treated as
  // a destination.
  if (!body->channel_id) {
    // The voice state is removed before the client is told. If the removal fails, the route
    // returns here and the member gets no message about a disconnection that did not take place.
    if (auto left = leave_server_voice(state, target_id, server_id, current_channel); !left) {
      return http::refusal_response(left.error());
    }
    state.broker->send_to_user(target_id,
                               model::WsServerMessage(model::ws_server::VoiceForceDisconnect{server_id}));
    return http::empty(204);
  }
  const std::string& destination = *body->channel_id;
  // Compared before the destination checks, so naming the present channel succeeds without those
  // checks and without a message to the member.
  if (destination == current_channel) return http::empty(204);
  if (auto refused = check_destination(state, caller.user_id, server_id, target_id, destination)) {
    return std::move(*refused);
  }
  // Nothing is written to the database on this path: the stored voice state still names the old
  // channel until the member's client acts on the message. The 204 therefore means that the move
  // was requested, not that it is complete.
  if (state.broker->is_connected(target_id)) {
    state.broker->send_to_user(target_id,
                               model::WsServerMessage(model::ws_server::VoiceForceMove{server_id, destination}));
    return http::empty(204);
  }
  // Nobody is left to follow the move: the state is stale.
  if (auto left = leave_server_voice(state, target_id, server_id, current_channel); !left) {
    return http::refusal_response(left.error());
  }
  // Removing the stale state does not make this a success: the requested move did not happen, so
  // the caller gets a conflict.
  return http::json_error(409, "Member is no longer connected to voice");
}

namespace {

// Only the listing of voice states is marked for the io thread; the token routes and the move keep
// the default.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/voice/token", .signed_in = &get_voice_token},
    {.method = http::Method::post, .pattern = "/voice/screen-share-token",
     .signed_in = &get_screen_share_token},
    {.method = http::Method::post, .pattern = "/voice/preview-token", .signed_in = &get_preview_token},
    {.method = http::Method::get, .pattern = "/servers/{server_id}/voice-states",
     .signed_in = &get_voice_states, .runs = http::Runs::io_thread},
    {.method = http::Method::post, .pattern = "/servers/{server_id}/voice/move",
     .signed_in = &move_voice_member},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::voice_routes
