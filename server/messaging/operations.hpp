#pragma once

// Message operations: the one place where a message is checked for sending, posted, edited, deleted
// and announced, below both callers that speak to users. Refusals are neutral values; the HTTP routes
// answer them with http::refusal_response, the gateway sends their text as an "error" frame, and
// direct messages will call the same operations.
//
//   auto access = messaging::require_send_access(state, channel_id, user_id);
//   if (!access) return http::refusal_response(access.error());
//   auto posted = messaging::post_message(state, messaging::NewMessage{channel_id, user_id, content, nonce,
//                                                                      std::nullopt, std::nullopt});
//   if (!posted) return http::refusal_response(posted.error());
//
// They block on the database: the gateway runs them on the blocking pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "server/db/channel_access.hpp"
#include "server/db/pool.hpp"
#include "server/messaging/records.hpp"
#include "shared/model/messages.hpp"
#include "shared/time.hpp"

namespace tovik::messaging {

// Membership (or conversation), then VIEW_CHANNEL and SEND_MESSAGES in a server channel, read in
// one snapshot.
db::Access<db::ChannelAccess> require_send_access(const AppState& state, std::string_view channel_id,
                                                  std::string_view user_id);

// Fills in the preview of the message that `message` replies to (nothing to do without a reply).
// Refusals: invalid "Reply target not found in this channel" when the target is no message of the
// message's channel; failed "Database error".
std::expected<void, Refusal> attach_reply_preview(const AppState& state, NewMessage& message);

// Fills in the author's name and avatar from the account record the server remembers (every change
// of them forgets it), so that the store reads no row for them; nothing when the author has no row
// (the store then fails on its own read, as it would have). Refusal: failed "Database error".
std::expected<void, Refusal> attach_remembered_author(const AppState& state, NewMessage& message);

// Stores the message (with `extra`, as store_message does) and announces it with new_message to the
// channel's subscribers. Every route that creates a message goes through here: the announcement takes
// its place in the order of commits while the transaction is held, so concurrent creations reach
// every connection in the order of their sequences, whichever route made them. Nothing is announced
// when the store fails; callers name the failure in their own words.
std::expected<model::Message, StoreFailure> store_and_announce(const AppState& state, const NewMessage& message,
                                                               const ExtraRows& extra = {});

// Stores and announces the message with the texts of a plain post.
// Refusals: failed "Failed to start message transaction", "Failed to send message", "Failed to
// finalize message", "Database error" (the author's row); nothing is stored or announced then.
std::expected<model::Message, Refusal> post_message(const AppState& state, const NewMessage& message);

struct StoredMessageRef {
  std::string author_id;
  std::string channel_id;
};
// The author and channel of a message, optionally only within `channel_id`. Nothing when there is no
// such message.
db::Result<std::optional<StoredMessageRef>> find_message(db::Pool& pool, std::string_view message_id,
                                                         std::optional<std::string_view> channel_id);

struct Edited {
  Timestamp edited_at;
  std::string stored_text;  // edited_at as stored ("+00:00")
};
// Replaces the content and nonce and announces message_edited. A message that is gone by now is
// refused not found "Message not found" and announces nothing; a failed write is failed "Failed to
// edit message".
std::expected<Edited, Refusal> apply_edit(const AppState& state, std::string_view message_id,
                                          std::string_view channel_id, std::string_view content,
                                          std::string_view nonce);

// Whether `user_id` may delete a message of `author_id`: its author always; in a server channel also a
// holder of MANAGE_MESSAGES (a failed check counts as no).
bool may_delete(const AppState& state, const db::ChannelAccess& access, std::string_view channel_id,
                std::string_view user_id, std::string_view author_id);

// Deletes the message (its pin, reactions, poll and attachment rows go with it), removes the stored
// bytes of its attachments after the commit (failures only logged) and announces message_deleted.
// Refusal: failed "Failed to delete message".
std::expected<void, Refusal> remove_message(const AppState& state, std::string_view message_id,
                                            std::string_view channel_id);

}  // namespace tovik::messaging
