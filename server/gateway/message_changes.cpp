/*
 * Carries out message changes requested over a connection. Each handler runs its text checks
 * before touching the database, settles whether the user may act in the channel, and then hands
 * the change to the messaging functions. Edit, delete and reaction name only a message, so they
 * look it up first and take the channel from the stored record, not from the client. A failed step
 * sends one error to the user and ends the handler; success sends the user nothing from here.
 */
#include "server/gateway/message_changes.hpp"

#include <string>
#include <utility>

#include "server/db/channel_access.hpp"
#include "server/db/pool.hpp"
#include "server/gateway/connection.hpp"
#include "server/messaging/operations.hpp"
#include "server/messaging/reactions.hpp"
#include "server/messaging/records.hpp"
#include "server/ws/error_frames.hpp"

namespace tovik::gateway {

namespace {

constexpr std::string_view not_authorized_for_channel = "Not authorized for this channel";

// The text of a refused check, or the fallback when it carries none.
std::string_view refusal_text(const Refusal& error, std::string_view fallback) {
  return error.text.empty() ? fallback : std::string_view(error.text);
}

// The message's author and channel, or the error already reported.
std::optional<messaging::StoredMessageRef> find_or_report(const AppState& state, std::string_view user_id,
                                                         std::string_view message_id) {
  // Two layers come back: the outer one fails when the database does, the inner one is empty when
  // no such message exists. Both cases are reported here, so callers just return on an empty
  // result.
  auto found = messaging::find_message(*state.db, message_id, std::nullopt);
  if (!found) {
    ws::send_error(state, user_id, database_failure(found.error().message).text);
    return std::nullopt;
  }
  if (!*found) ws::send_error(state, user_id, "Message not found");
  return std::move(*found);
}

}  // namespace

void handle_send_message(const AppState& state, std::string_view sender_id, std::string_view channel_id,
                         std::string_view content, std::string_view nonce,
                         std::optional<std::string_view> reply_to_id) {
  if (messaging::content_too_long(content)) return ws::send_error(state, sender_id, messaging::content_too_long_text);
  auto access = messaging::require_send_access(state, channel_id, sender_id);
  if (!access) return ws::send_error(state, sender_id, refusal_text(access.error(), not_authorized_for_channel));

  messaging::NewMessage message{std::string(channel_id), std::string(sender_id), std::string(content),
                              std::string(nonce), std::nullopt, std::nullopt};
  if (reply_to_id) {
    // A target outside this channel is kept without a preview; one that names no message fails the insert.
    message.reply_to_id = std::string(*reply_to_id);
    // The preview is optional: without a connection, or when the read fails, the message goes on
    // to be posted without one.
    if (auto conn = state.db->acquire()) {
      if (auto preview = messaging::read_reply_preview(*conn, *reply_to_id, channel_id)) {
        message.reply_preview = std::move(*preview);
      }
    }
  }
  // Has to come before posting, since it fills in the message that post_message takes; a failure
  // here means nothing is posted.
  if (auto remembered = messaging::attach_remembered_author(state, message); !remembered) {
    return ws::send_error(state, sender_id, remembered.error().text);
  }
  if (auto posted = messaging::post_message(state, message); !posted) {
    ws::send_error(state, sender_id, posted.error().text);
  }
}

void handle_edit_message(const AppState& state, std::string_view sender_id, std::string_view message_id,
                         std::string_view content, std::string_view nonce) {
  if (messaging::content_too_long(content)) return ws::send_error(state, sender_id, messaging::content_too_long_text);
  auto found = find_or_report(state, sender_id, message_id);
  if (!found) return;
  // Authorship alone is not enough: the access check below also stops an author who may no longer
  // send in that channel.
  if (found->author_id != sender_id) return ws::send_error(state, sender_id, "You can only edit your own messages");
  auto access = messaging::require_send_access(state, found->channel_id, sender_id);
  if (!access) return ws::send_error(state, sender_id, refusal_text(access.error(), not_authorized_for_channel));
  if (auto edited = messaging::apply_edit(state, message_id, found->channel_id, content, nonce); !edited) {
    ws::send_error(state, sender_id, edited.error().text);
  }
}

void handle_delete_message(const AppState& state, std::string_view sender_id, std::string_view message_id) {
  auto found = find_or_report(state, sender_id, message_id);
  if (!found) return;
  // Viewing the channel is the minimum even for one's own message. The access result is then
  // passed to may_delete, which decides from it and from both user ids.
  auto access =
      db::verify_channel_access_with_permission(*state.db, found->channel_id, sender_id, db::VIEW_CHANNEL);
  if (!access) return ws::send_error(state, sender_id, refusal_text(access.error(), not_authorized_for_channel));
  if (!messaging::may_delete(state, *access, found->channel_id, sender_id, found->author_id)) {
    return ws::send_error(state, sender_id, "You can only delete your own messages");
  }
  if (auto removed = messaging::remove_message(state, message_id, found->channel_id); !removed) {
    ws::send_error(state, sender_id, removed.error().text);
  }
}

void handle_reaction(const AppState& state, std::string_view sender_id, std::string_view message_id,
                     std::string_view emoji, bool add) {
  // Needs no database, so a bad emoji is refused before the message is looked up.
  if (!messaging::is_valid_emoji(emoji)) return ws::send_error(state, sender_id, "Invalid emoji");
  auto found = find_or_report(state, sender_id, message_id);
  if (!found) return;
  auto access =
      db::verify_channel_access_with_permission(*state.db, found->channel_id, sender_id, db::VIEW_CHANNEL);
  // Unlike the other handlers, this one sends a fixed text and drops whatever the refusal says.
  if (!access) return ws::send_error(state, sender_id, "Not authorized");
  const auto change = add ? messaging::ReactionChange::add : messaging::ReactionChange::remove;
  if (auto changed = messaging::change_reaction(state, message_id, found->channel_id, sender_id, emoji, change, false);
      !changed) {
    ws::send_error(state, sender_id, changed.error().text);
  }
}

}  // namespace tovik::gateway
