#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/db/channel_access.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "server/routes/message_records.hpp"
#include "shared/model/messages.hpp"
#include "shared/time.hpp"

namespace tovik::http {
class QueryReader;
}

namespace tovik::routes::messages {

// GET /channels/{channel_id}/messages
http::Response list_messages(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /channels/{channel_id}/messages
http::Response send_message(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /channels/{channel_id}/messages/{message_id}
http::Response edit_message(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}
http::Response delete_message(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /channels/{channel_id}/pins
http::Response list_pinned(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /channels/{channel_id}/messages/{message_id}/pin
http::Response pin_message(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}/pin
http::Response unpin_message(const AppState& state, const http::Caller& caller, http::Request& request);

// The history query string: "before" (a sequence) and "limit"; other keys are ignored.
struct MessageQuery {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;

  static std::expected<MessageQuery, std::string> from_query(const http::QueryReader& reader);
};

// ---- Message changes shared by these routes and the gateway's message frames ----

using Failure = db::AccessError;

// Membership (or conversation), then VIEW_CHANNEL and SEND_MESSAGES in a server channel.
db::Access<db::ChannelAccess> require_send_access(const AppState& state, std::string_view channel_id,
                                                  std::string_view user_id);

// Stores the message with the channel's next sequence and announces it with new_message.
// Failures: 500 "Failed to start message transaction", "Failed to send message", "Failed to finalize
// message", "Database error" (the author's row); nothing is stored or announced then.
std::expected<model::Message, Failure> post_message(const AppState& state,
                                                    const message_records::NewMessage& message);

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
// Replaces the content and nonce and announces message_edited. A message that is gone by now answers
// 404 "Message not found" and announces nothing; a failed write 500 "Failed to edit message".
std::expected<Edited, Failure> apply_edit(const AppState& state, std::string_view message_id,
                                          std::string_view channel_id, std::string_view content,
                                          std::string_view nonce);

// Whether `user_id` may delete a message of `author_id`: its author always; in a server channel also a
// holder of MANAGE_MESSAGES (a failed check counts as no).
bool may_delete(const AppState& state, const db::ChannelAccess& access, std::string_view channel_id,
                std::string_view user_id, std::string_view author_id);

// Deletes the message (its pin, reactions, poll and attachment rows go with it), removes the stored
// bytes of its attachments after the commit (failures only logged) and announces message_deleted.
// Failure: 500 "Failed to delete message".
std::expected<void, Failure> remove_message(const AppState& state, std::string_view message_id,
                                            std::string_view channel_id);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::messages
