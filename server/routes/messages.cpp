/*
 * Serves a channel's messages over HTTP: reading a page, sending, editing, deleting, and listing
 * or changing pins. Each handler first settles the caller's access to the channel, then looks at
 * the message, and only then writes, so a caller without access is refused before learning whether
 * a message exists. Sending, editing and deleting hand the work to the messaging operations, while
 * pins are read and written here with their own SQL and broadcasts. Messages are looked up by
 * message id together with channel id, so access to one channel gives no hold on a message in
 * another.
 */
#include "server/routes/messages.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/badges/engine.hpp"
#include "server/db/rows.hpp"
#include "server/db/permissions.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/operations.hpp"
#include "server/ws/broker.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::messages {

namespace {

namespace records = messaging;

// Pinning and unpinning: server channels only, VIEW_CHANNEL first, then MANAGE_MESSAGES.
std::expected<std::string, http::Response> require_pin_rights(const AppState& state, std::string_view channel_id,
                                                              std::string_view user_id,
                                                              std::string_view dm_refusal) {
  auto access = db::verify_channel_access(*state.db, channel_id, user_id);
  if (!access) return std::unexpected(http::refusal_response(access.error()));
  // A null server id marks a direct message. That case must end here, since the permission checks
  // below need a server, and the caller supplies the wording because pinning and unpinning refuse
  // with different texts.
  const auto* server_id = access->server_id();
  if (!server_id) return std::unexpected(http::json_error(400, dm_refusal));
  auto viewed = db::require_channel_permission(*state.db, user_id, *server_id, channel_id, db::VIEW_CHANNEL);
  if (!viewed) return std::unexpected(http::refusal_response(viewed.error()));
  if (!db::require_channel_permission(*state.db, user_id, *server_id, channel_id, db::MANAGE_MESSAGES)) {
    return std::unexpected(http::json_error(403, "Missing MANAGE_MESSAGES permission"));
  }
  // The id is returned as a copy, because the pointer leads into access, which ends with this
  // function.
  return *server_id;
}

// The pinned messages of the channel, most recently pinned first, with their attachments only.
db::Result<std::vector<model::Message>> load_pinned(db::Connection& conn, std::string_view channel_id) {
  auto pins = conn.query_all<std::string, std::string, std::string>(
      "SELECT message_id, pinned_at, pinned_by FROM pinned_messages WHERE channel_id = ? ORDER BY pinned_at DESC",
      channel_id);
  if (!pins) return std::unexpected(std::move(pins.error()));
  // Without pins the function stops here, so no IN list with zero placeholders is ever built.
  if (pins->empty()) return std::vector<model::Message>{};

  // Only the number of placeholders goes into the SQL text; the ids are bound as values. Three
  // pins give three placeholders, bound at positions 1 to 3, since parameters count from 1 while
  // the vector counts from 0.
  const std::string sql =
      std::string(db::message_row_select) + "WHERE m.id IN (" + db::placeholders(pins->size()) + ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < pins->size(); ++i) {
    if (auto bound = stmt->bind(static_cast<int>(i) + 1, std::get<0>((*pins)[i])); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  // The IN query promises no order, so the messages are collected by id here and put back into the
  // order of the pins afterwards.
  std::unordered_map<std::string, model::Message> by_id;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto record = db::message_from_row(*stmt);
    // The key is copied from record.id before the record is moved, because std::move is only a
    // cast and the pair initialises its first member before its second.
    by_id.emplace(record.id, std::move(record));
  }

  std::vector<model::Message> pinned;
  pinned.reserve(by_id.size());
  for (auto& [message_id, pinned_at, pinned_by] : *pins) {
    auto found = by_id.find(message_id);
    // A pin whose message the second query did not return is left out instead of failing the list.
    if (found == by_id.end()) continue;
    found->second.pinned_at = parse_timestamp(pinned_at);
    found->second.pinned_by = std::move(pinned_by);
    pinned.push_back(std::move(found->second));
    // The message has just been moved out, so its entry is removed and a later pin with the same
    // id could not pick up the emptied record.
    by_id.erase(found);
  }
  // Attachments are loaded in one call for the finished list, after the order is settled and the
  // missing messages have dropped out.
  if (auto done = records::load_attachments(conn, pinned); !done) return std::unexpected(std::move(done.error()));
  return pinned;
}

}  // namespace

// The parameters are read in turn and the first bad one decides the error, so with both malformed
// the caller hears about "before". Each result has two layers: the outer one reports a bad value,
// the inner one is handed on as it is.
std::expected<MessageQuery, std::string> MessageQuery::from_query(const http::QueryReader& reader) {
  auto before = reader.optional_integer("before");
  if (!before) return std::unexpected(std::move(before.error()));
  auto limit = reader.optional_integer("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return MessageQuery{*before, *limit};
}

// The page's JSON, written once into room for all of it: a record's fixed text is under 512 bytes
// beside its content, so the answer is not copied over and over as it grows.
std::string page_json(const std::vector<model::Message>& page) {
  // The 2 is for the brackets of the array. Two messages with 100 and 300 bytes of content reserve
  // 2 + 612 + 812 = 1426 bytes. This is only a reservation: text that grows through escaping may
  // exceed it, and the string then grows as usual.
  std::size_t room = 2;
  for (const auto& message : page) room += 512 + message.content.size();
  std::string out;
  out.reserve(room);
  json::append_json(out, page);
  return out;
}

http::Response list_messages(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  auto query = http::read_query<MessageQuery>(request);
  if (!query) return std::move(query.error());

  // The request's connection (the one the caller check used): the access checks and the page read
  // one snapshot.
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  // The snapshot is opened before the access check and lives until the handler returns. Moving it
  // below the check would let a change of permissions fall between the check and the reading of
  // the page.
  db::ReadSnapshot snapshot(*conn);
  auto access =
      db::verify_channel_access_with_permission(*state.db, channel_id, caller.user_id, db::VIEW_CHANNEL);
  if (!access) return http::refusal_response(access.error());

  // The raw limit from the query goes through records::page_size and is not used directly, so the
  // size of a page is decided in one place for present and absent limits alike.
  auto page = records::load_history_page(*conn, channel_id, caller.user_id, query->before,
                                         records::page_size(query->limit));
  if (!page) return http::database_error(page.error().message);
  return http::json_text(200, page_json(*page));
}

http::Response send_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  auto body = http::read_json_body<model::SendMessageRequest>(request);
  if (!body) return std::move(body.error());

  auto access = messaging::require_send_access(state, channel_id, caller.user_id);
  if (!access) return http::refusal_response(access.error());
  // The length is tested while the body still owns the text; the next statement moves the content
  // away.
  if (records::content_too_long(body->content)) return http::json_error(400, records::content_too_long_text);

  records::NewMessage message{channel_id, caller.user_id, std::move(body->content), std::move(body->nonce),
                              std::move(body->reply_to_id), std::nullopt};
  // Both steps work on the message before it is posted, and a refusal from either ends the request
  // with nothing posted by this handler.
  if (auto previewed = messaging::attach_reply_preview(state, message); !previewed)
    return http::refusal_response(previewed.error());
  if (auto remembered = messaging::attach_remembered_author(state, message); !remembered)
    return http::refusal_response(remembered.error());

  auto posted = messaging::post_message(state, message);
  if (!posted) return http::refusal_response(posted.error());

  const std::string* server_id = access->server_id();
  // The badge event is raised only once the message is posted, so a refused one does not count. A
  // message in a DM carries no server id, and the id is copied out of access for the event.
  tovik::badges::handle_event(state, caller.user_id,
                       tovik::badges::MessageSent{server_id ? std::optional<std::string>(*server_id) : std::nullopt});
  return http::json_response(201, *posted);
}

http::Response edit_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& message_id = request.param("message_id");
  auto body = http::read_json_body<model::EditMessageRequest>(request);
  if (!body) return std::move(body.error());

  // Editing needs the right to send in the channel, not merely to see it, so an author who has
  // lost that right cannot change his old messages.
  if (auto access = messaging::require_send_access(state, channel_id, caller.user_id); !access) {
    return http::refusal_response(access.error());
  }
  if (records::content_too_long(body->content)) return http::json_error(400, records::content_too_long_text);

  auto found = messaging::find_message(*state.db, message_id, channel_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Message not found");
  // Authorship is the only ground for editing. Deletion differs: there messaging::may_delete
  // decides, and it is given the channel access as well as the author.
  if ((*found)->author_id != caller.user_id) return http::json_error(403, "You can only edit your own messages");

  auto edited = messaging::apply_edit(state, message_id, channel_id, body->content, body->nonce);
  if (!edited) return http::refusal_response(edited.error());
  // The answer returns the edit time as the stored text, so the caller gets the same string that
  // was saved and not a second formatting of it.
  json::Object answer;
  answer.set("message_id", message_id).set("edited_at", edited->stored_text);
  return http::json_response(200, answer);
}

http::Response delete_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& message_id = request.param("message_id");

  // Deleting asks only for VIEW_CHANNEL at this point, unlike editing. Whether this message may go
  // is decided further down, once its author is known.
  auto access =
      db::verify_channel_access_with_permission(*state.db, channel_id, caller.user_id, db::VIEW_CHANNEL);
  if (!access) return http::refusal_response(access.error());
  auto found = messaging::find_message(*state.db, message_id, channel_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Message not found");
  if (!messaging::may_delete(state, *access, channel_id, caller.user_id, (*found)->author_id)) {
    return http::json_error(403, "You can only delete your own messages");
  }
  if (auto removed = messaging::remove_message(state, message_id, channel_id); !removed) return http::refusal_response(removed.error());
  return http::empty(204);
}

http::Response list_pinned(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");

  auto access =
      db::verify_channel_access_with_permission(*state.db, channel_id, caller.user_id, db::VIEW_CHANNEL);
  if (!access) return http::refusal_response(access.error());
  // One connection serves the pins, their messages and the attachments. It is taken after the
  // access check, so a refused caller does not acquire it here.
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  auto pinned = load_pinned(*conn, channel_id);
  if (!pinned) return http::database_error(pinned.error().message);
  return http::json_response(200, *pinned);
}

http::Response pin_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& message_id = request.param("message_id");

  if (auto rights = require_pin_rights(state, channel_id, caller.user_id, "Cannot pin messages in DMs"); !rights) {
    return std::move(rights.error());
  }
  // The count is 1 or 0 for a given id, and the channel is part of the condition: a message that
  // exists elsewhere gives 0 and thus the same 404 as one that does not exist.
  auto count = state.db->query_one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE id = ? AND channel_id = ?",
                                                 message_id, channel_id);
  if (!count) return http::database_error(count.error().message);
  if (*count == 0) return http::json_error(404, "Message not found");
  // The number of rows written tells a new pin from a repeated one. Pinning twice gives 204 both
  // times, but only the first call writes a row and is announced.
  auto inserted = state.db->execute(
      "INSERT OR IGNORE INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES (?, ?, ?, ?)",
      channel_id, message_id, caller.user_id, format_stored_timestamp(state.clock.wall()));
  if (!inserted) return http::failure("Failed to pin message", inserted.error().message);
  // A pin that already existed keeps its pinner; there is nothing new to announce.
  if (*inserted > 0) {
    state.broker->broadcast_to_channel(channel_id, model::ws_server::MessagePinned{channel_id, message_id,
                                                                                   caller.user_id});
  }
  return http::empty(204);
}

http::Response unpin_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  const std::string& message_id = request.param("message_id");

  if (auto rights = require_pin_rights(state, channel_id, caller.user_id, "Cannot unpin messages in DMs");
      !rights) {
    return std::move(rights.error());
  }
  // A delete that matches no row still succeeds in SQL, so unpinning a message that is not pinned
  // also ends in 204 and not in an error.
  if (auto done = state.db->execute("DELETE FROM pinned_messages WHERE channel_id = ? AND message_id = ?", channel_id,
                                    message_id);
      !done) {
    return http::failure("Failed to unpin message", done.error().message);
  }
  state.broker->broadcast_to_channel(channel_id, model::ws_server::MessageUnpinned{channel_id, message_id});
  return http::empty(204);
}

namespace {

// The two handlers that only read are marked for the io thread; the others leave runs at its
// default.
const http::Route rows[] = {
    {.route = model::route("messages.list"), .signed_in = &list_messages, .runs = http::Runs::io_thread},
    {.route = model::route("messages.send"), .signed_in = &send_message},
    {.route = model::route("messages.edit"), .signed_in = &edit_message},
    {.route = model::route("messages.delete"), .signed_in = &delete_message},
    {.route = model::route("messages.listPinned"), .signed_in = &list_pinned, .runs = http::Runs::io_thread},
    {.route = model::route("messages.pin"), .signed_in = &pin_message},
    {.route = model::route("messages.unpin"), .signed_in = &unpin_message},
};

}  // namespace

// The span refers to an array of static duration, so it stays valid for the life of the program
// and the caller owns nothing.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::messages
