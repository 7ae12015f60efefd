// The read loop's handling of one client message: the rate limit, reading, and the handlers of
// subscriptions, typing, presence, activities, soundboard plays and the keep-alive "ping".

#include "server/gateway/client_messages.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "server/base/text.hpp"
#include "server/db/channel_access.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/db/user_summaries.hpp"
#include "server/gateway/message_changes.hpp"
#include "server/gateway/dm_calls.hpp"
#include "server/voice/handlers.hpp"
#include "server/voice/records.hpp"
#include "server/ws/error_frames.hpp"
#include "shared/json/reader.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::gateway {

namespace {

namespace client = model::ws_client;
namespace server = model::ws_server;

constexpr std::size_t activity_text_chars = 128;
// The client's start time is only cut to this length; it is not parsed as a time.
constexpr std::size_t started_at_chars = 40;
constexpr std::size_t steam_appid_max_bytes = 12;
constexpr std::string_view png_data_url_prefix = "data:image/png;base64,";
// Measured on the whole data URL, prefix and base64 included, so the image itself stays below
// about 196,600 bytes.
constexpr std::size_t icon_limit_bytes = 262144;

// Counts 0 when the channel or the sound does not exist or when they belong to different servers.
// The channel id binds first, because its placeholder stands in the JOIN.
constexpr std::string_view clip_in_channel_server_sql =
    "SELECT COUNT(*) FROM soundboard_sounds s\n"
    "JOIN channels c ON c.id = ? AND c.server_id = s.server_id\n"
    "WHERE s.id = ?";

// Merges the call operators of several lambdas into one overload set, so that std::visit picks the
// handler by the message's type. A message type that no lambda accepts fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Sends one serialised copy to each co-member of the user; nothing when they cannot be loaded.
void send_to_co_members(const AppState& state, std::string_view user_id, const model::WsServerMessage& message) {
  auto co_members = db::load_co_members(*state.db, user_id);
  if (!co_members) return;
  state.broker->send_frame_to_users(std::move(*co_members), ws::serialize_frame(message));
}

void subscribe_channel(const ConnectionContext& connection, const client::SubscribeChannel& message) {
  const AppState& state = *connection.state;
  // Access is checked before the broker learns of the subscription, and a refusal is answered with
  // an error frame.
  if (!db::verify_channel_access_with_permission(*state.db, message.channel_id, connection.user_id,
                                                db::VIEW_CHANNEL)) {
    ws::send_error(state, connection.user_id, "Not authorized for this channel");
    return;
  }
  // Subscribes before confirming, so a client that has seen Subscribed is already registered for
  // the channel.
  state.broker->subscribe(message.channel_id, connection.user_id);
  state.broker->send_to_user(connection.user_id, model::WsServerMessage(server::Subscribed{message.channel_id}));
}

void typing_start(const ConnectionContext& connection, const client::TypingStart& message) {
  const AppState& state = *connection.state;
  const auto access =
      db::verify_channel_access_with_permission(*state.db, message.channel_id, connection.user_id, db::VIEW_CHANNEL);
  // Unlike a refused subscription, a refused typing notice is dropped without an answer. The
  // sender needs access to the channel, but no subscription is checked.
  if (!access) return;
  state.broker->broadcast_to_channel(
      message.channel_id,
      model::WsServerMessage(server::UserTyping{message.channel_id, connection.user_id, connection.username}));
}

void presence_update(const ConnectionContext& connection, const client::PresenceUpdate& message) {
  const AppState& state = *connection.state;
  // The live presence changes in any case; `persist` only decides whether the status is also
  // written to the user's row. The result of that write is ignored, so co-members hear of the
  // change even when it fails.
  state.broker->set_presence(connection.user_id, message.status);
  if (message.persist) {
    (void)state.db->execute("UPDATE users SET status = ? WHERE id = ?", model::wire_name(message.status),
                            connection.user_id);
  }
  send_to_co_members(state, connection.user_id,
                     model::WsServerMessage(server::PresenceUpdate{{connection.user_id, message.status}}));
}

// Accepts 1 to 12 ASCII digits: "440" passes, while "", "44a" and a text of 13 digits do not.
bool is_steam_appid(std::string_view text) {
  return !text.empty() && text.size() <= steam_appid_max_bytes &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the prefix and the length only; the base64 part is not decoded.
bool is_png_icon(std::string_view text) {
  return text.starts_with(png_data_url_prefix) && text.size() < icon_limit_bytes;
}

// The activity as stored and announced, or nothing when its name is empty after trimming.
std::optional<model::UserActivity> filtered_activity(std::string_view user_id, const client::ActivityUpdate& update) {
  // Trimming comes before cutting, so leading spaces do not use up the 128 characters, and a name
  // made only of spaces ends up empty.
  auto name = text::first_chars(text::trim_white_space(update.name), activity_text_chars);
  if (name.empty()) return std::nullopt;
  model::UserActivity activity;
  activity.user_id = std::string(user_id);
  activity.name = std::string(name);
  activity.started_at = std::string(text::first_chars(update.started_at, started_at_chars));
  // An optional field that does not qualify is left out, and the rest of the activity is still
  // used.
  if (update.steam_appid && is_steam_appid(*update.steam_appid)) activity.steam_appid = update.steam_appid;
  if (update.icon && is_png_icon(*update.icon)) activity.icon = update.icon;
  activity.kind = update.kind;
  if (update.artist) {
    const auto artist = text::first_chars(text::trim_white_space(*update.artist), activity_text_chars);
    if (!artist.empty()) activity.artist = std::string(artist);
  }
  return activity;
}

void activity_update(const ConnectionContext& connection, const client::ActivityUpdate& message) {
  const AppState& state = *connection.state;
  auto activity = filtered_activity(connection.user_id, message);
  // A rejected update changes nothing: the activity set earlier stays in place.
  if (!activity) return;
  // Stored before the presence check, so the activity of a user who shows as offline is kept by
  // the broker but not announced.
  state.broker->set_activity(*activity);
  if (state.broker->get_presence(connection.user_id) == model::PresenceStatus::offline) return;
  send_to_co_members(state, connection.user_id, model::WsServerMessage(server::ActivityUpdate{std::move(*activity)}));
}

void activity_clear(const ConnectionContext& connection) {
  const AppState& state = *connection.state;
  // Co-members are told only when clear_activity returns true.
  if (!state.broker->clear_activity(connection.user_id)) return;
  send_to_co_members(state, connection.user_id, model::WsServerMessage(server::ActivityClear{connection.user_id}));
}

}  // namespace

// Counts frames in a fixed window that opens with the first frame after the previous one ran out.
// With a length of 10 s, a window opened at second 3 takes frames up to second 13, and a frame at
// exactly 13 opens the next. Refused frames are counted as well but do not prolong the window.
bool RateWindow::admit(Clock::time_point now) {
  if (now - start_ >= length_) {
    start_ = now;
    count_ = 0;
    refusal_told_ = false;
  }
  ++count_;
  return count_ <= rate_limit_frames;
}

// True once per window: exchange returns the old flag while setting it, and admit resets it when a
// new window opens. Call it only after admit has refused a frame.
bool RateWindow::first_refusal() { return !std::exchange(refusal_told_, true); }

// Returns a message only when the caller still has to run it. Nothing comes back for a refused or
// unreadable frame, nor for one that was dealt with here.
std::optional<model::WsClientMessage> take_text_frame(const ConnectionContext& connection, RateWindow& window,
                                                      std::string_view text) {
  const AppState& state = *connection.state;
  // The limit comes before parsing, so refused frames cost no JSON work, while malformed frames
  // and pings use up the allowance too. The monotonic clock keeps the window unaffected by changes
  // of the system time.
  if (!window.admit(state.clock.monotonic())) {
    if (window.first_refusal()) ws::send_error(state, connection.user_id, "Rate limited");
    return std::nullopt;
  }
  auto message = json::from_json<model::WsClientMessage>(text);
  if (!message) {
    ws::send_error(state, connection.user_id, "Invalid message format");
    return std::nullopt;
  }
  // Answered at once on this connection's own sender, whereas error frames are addressed by user
  // id.
  if (std::holds_alternative<client::Ping>(*message)) {
    connection.sender.send(model::WsServerMessage(server::Pong{format_stored_timestamp(state.clock.wall())}));
    return std::nullopt;
  }
  if (const auto* leave = std::get_if<client::UnsubscribeChannel>(&*message)) {
    state.broker->unsubscribe(leave->channel_id, connection.user_id);
    return std::nullopt;
  }
  return std::move(*message);
}

// Only joining, leaving and mute or deafen changes count as voice work; direct calls and
// soundboard plays are general.
Work runs_on(const model::WsClientMessage& message) {
  const bool voice = std::holds_alternative<client::VoiceJoin>(message) ||
                     std::holds_alternative<client::VoiceLeave>(message) ||
                     std::holds_alternative<client::VoiceStateUpdate>(message);
  return voice ? Work::voice : Work::general;
}

void handle_client_message(const ConnectionContext& connection, const model::WsClientMessage& message) {
  const AppState& state = *connection.state;
  // UnsubscribeChannel and Ping have handlers although take_text_frame already consumes them,
  // because the visit must cover each alternative. The lambdas capture by reference, which is fine
  // as the set lives only for this call.
  const auto dispatch = Overloaded{
      [&](const client::SubscribeChannel& m) { subscribe_channel(connection, m); },
      [&](const client::UnsubscribeChannel& m) { state.broker->unsubscribe(m.channel_id, connection.user_id); },
      [&](const client::TypingStart& m) { typing_start(connection, m); },
      [&](const client::PresenceUpdate& m) { presence_update(connection, m); },
      [&](const client::ActivityUpdate& m) { activity_update(connection, m); },
      [&](const client::ActivityClear&) { activity_clear(connection); },
      [&](const client::SoundboardPlay& m) { handle_soundboard_play(state, connection.user_id, m.channel_id, m.sound_id); },
      [&](const client::SendMessage& m) {
        // The optional reply id is passed on as a view into `message`, so it is valid only as long
        // as the message is.
        handle_send_message(state, connection.user_id, m.channel_id, m.content, m.nonce,
                            m.reply_to_id ? std::optional<std::string_view>(*m.reply_to_id) : std::nullopt);
      },
      [&](const client::EditMessage& m) {
        handle_edit_message(state, connection.user_id, m.message_id, m.content, m.nonce);
      },
      [&](const client::DeleteMessage& m) { handle_delete_message(state, connection.user_id, m.message_id); },
      [&](const client::AddReaction& m) { handle_reaction(state, connection.user_id, m.message_id, m.emoji, true); },
      [&](const client::RemoveReaction& m) {
        handle_reaction(state, connection.user_id, m.message_id, m.emoji, false);
      },
      [&](const client::VoiceJoin& m) {
        // Join and leave carry the connection id along with the user; a mute or deafen change is
        // passed on by user alone.
        voice::handle_voice_join(state, connection.connection_id, connection.user_id, connection.username, m.channel_id,
                          m.trace_id ? std::optional<std::string_view>(*m.trace_id) : std::nullopt);
      },
      [&](const client::VoiceLeave&) {
        voice::handle_voice_leave(state, connection.connection_id, connection.user_id, std::nullopt, "client_voice_leave");
      },
      [&](const client::VoiceStateUpdate& m) {
        voice::handle_voice_state_update(state, connection.user_id, m.self_mute, m.self_deaf);
      },
      [&](const client::DmCallStart& m) { handle_dm_call_start(connection, m); },
      [&](const client::DmCallAccept& m) { handle_dm_call_accept(connection, m); },
      [&](const client::DmCallReject& m) { handle_dm_call_reject(connection, m); },
      [&](const client::DmCallEnd& m) { handle_dm_call_end(connection, m); },
      [&](const client::DmCallConnectFailed& m) { handle_dm_call_connect_failed(connection, m); },
      [&](const client::Ping&) {
        connection.sender.send(model::WsServerMessage(server::Pong{format_stored_timestamp(state.clock.wall())}));
      },
  };
  std::visit(dispatch, static_cast<const model::WsClientVariant&>(message));
}

// Plays a sound to the others in a voice channel. The player must be in that channel and the sound
// must belong to the channel's server; when a check or a read fails, the request ends without an
// answer.
void handle_soundboard_play(const AppState& state, std::string_view user_id, std::string_view channel_id,
                            std::string_view sound_id) {
  auto& pool = *state.db;
  // Two cases end here: the lookup failed, or it succeeded and said the user is not in the
  // channel.
  const auto in_channel = voice::is_in_voice_channel(pool, user_id, channel_id);
  if (!in_channel || !*in_channel) return;
  const auto clips = pool.query_one<std::int64_t>(clip_in_channel_server_sql, channel_id, sound_id);
  if (!clips || *clips == 0) return;
  auto occupants = voice::voice_channel_occupants(pool, channel_id);
  if (!occupants) return;
  // The player gets no frame: with a, b and c in the channel and a playing, only b and c are sent
  // one.
  std::erase(*occupants, user_id);
  state.broker->send_frame_to_users(std::move(*occupants),
                                    ws::serialize_frame(model::WsServerMessage(server::SoundboardPlay{
                                        std::string(user_id), std::string(sound_id), std::string(channel_id)})));
}

}  // namespace tovik::gateway
