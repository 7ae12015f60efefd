/*
 * Serves conversations between two members, each kept as a dm_channels row that is accepted,
 * pending (a request) or blocked. Handlers that change a row first read it with the caller's
 * membership in the condition, then run an update that tests the status again, because another
 * request may have come between. After the write they adjust broker subscriptions, tell the
 * members over their sockets and read the row back as the caller sees it. Teardown deletes the
 * rows in one transaction and touches files and sockets after the commit.
 */
#include "server/routes/dms.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "server/base/conversation_keys.hpp"
#include "server/base/log.hpp"
#include "server/base/storage.hpp"
#include "server/db/message_store.hpp"
#include "server/db/rows.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/operations.hpp"
#include "server/messaging/records.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "shared/ids.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::dms {

namespace {

namespace server = model::ws_server;
namespace records = ::tovik::messaging;

// ---- The conversation row ----

constexpr std::string_view conversation_select =
    "SELECT d.id, d.user1_id, d.user2_id, u.username, u.display_name, u.avatar, u.created_at,\n"
    "d.encryption_key, d.created_at, d.status, d.requester_id,\n"
    "lm.id, lm.content, lm.author_id, lm.created_at,\n"
    "(SELECT MAX(sequence) FROM messages WHERE channel_id = d.id) AS last_sequence\n"
    "FROM dm_channels d\n"
    "JOIN users u ON u.id = CASE WHEN d.user1_id = ? THEN d.user2_id ELSE d.user1_id END\n"
    "LEFT JOIN messages lm ON lm.id = (\n"
    "SELECT id FROM messages WHERE channel_id = d.id ORDER BY sequence DESC LIMIT 1\n"
    ")\n";

// Follows conversation_select, whose own placeholder comes first, so the binds are viewer,
// conversation, viewer, viewer. The membership test makes a conversation between two other people
// look the same as one that does not exist.
constexpr std::string_view by_id_filter = "WHERE d.id = ? AND (d.user1_id = ? OR d.user2_id = ?)";

// A conversation without messages is placed by its creation time: one created at 10:00 sorts
// between last messages of 09:00 and 11:00. The id settles equal times, so the order stays the
// same from one call to the next.
constexpr std::string_view list_order =
    "ORDER BY COALESCE(lm.created_at, d.created_at) DESC, d.id DESC\n"
    "LIMIT 100";

// A request the caller sent is listed among the open conversations, while one he received is left
// to requests_list_filter. Every list filter takes the viewer's id exactly three times, because
// list_conversations binds the same values for all of them.
constexpr std::string_view open_list_filter =
    "WHERE (d.user1_id = ? OR d.user2_id = ?)\n"
    "AND (d.status = 'accepted' OR (d.status = 'pending' AND d.requester_id = ?))\n";

// The counterpart of the pending branch above: requests sent by the other member. A pending row
// without a requester appears in neither list.
constexpr std::string_view requests_list_filter =
    "WHERE (d.user1_id = ? OR d.user2_id = ?)\n"
    "AND d.status = 'pending'\n"
    "AND d.requester_id IS NOT NULL\n"
    "AND d.requester_id != ?\n";

// Shows a block to the member who set it. For the other member the conversation is in none of the
// three lists.
constexpr std::string_view blocked_list_filter =
    "WHERE (d.user1_id = ? OR d.user2_id = ?)\n"
    "AND d.status = 'blocked'\n"
    "AND d.blocked_by = ?\n";

// One row of conversation_select as `viewer_id` sees it.
std::expected<model::DmChannelResponse, std::string> row_to_dm_response(const AppState& state,
                                                                         std::string_view viewer_id,
                                                                         const db::Statement& row) {
  // The column numbers below follow the select list of conversation_select, so a column added or
  // moved there must be renumbered here.
  model::DmChannelResponse record;
  record.id = row.get<std::string>(0);
  const auto user1 = row.get<std::string>(1);
  const auto user2 = row.get<std::string>(2);
  // Makes the same choice as the CASE in the join, so that the id and the names taken from users
  // belong to one person.
  record.other_user.id = user1 == viewer_id ? user2 : user1;
  record.other_user.username = row.get<std::string>(3);
  record.other_user.display_name = row.get<std::string>(4);
  record.other_user.avatar = row.get<std::optional<std::string>>(5);
  record.other_user.created_at = db::parse_dt(row.get<std::string>(6));
  // A null key leaves the field unset, but a stored key that does not open is an error, so the
  // client is not handed a conversation that silently lacks its key.
  if (const auto stored_key = row.get<std::optional<std::string>>(7)) {
    auto plain = decrypt_dm_key(state, *stored_key);
    if (!plain) return std::unexpected(fmt::format("key of conversation {} cannot be opened: {}", record.id, plain.error()));
    record.encryption_key = std::move(*plain);
  }
  record.created_at = db::parse_dt(row.get<std::string>(8));
  // A status other than "pending" or "blocked" reads as accepted.
  record.status =
      model::from_wire<model::DmChannelStatus>(row.get<std::string>(9)).value_or(model::DmChannelStatus::accepted);
  record.requester_id = row.get<std::optional<std::string>>(10);
  // The left join gives nulls when there are no messages. The last message is filled in when all
  // four columns have a value, so a partly null row yields none.
  auto message_id = row.get<std::optional<std::string>>(11);
  auto content = row.get<std::optional<std::string>>(12);
  auto author_id = row.get<std::optional<std::string>>(13);
  const auto sent_at = row.get<std::optional<std::string>>(14);
  if (message_id && content && author_id && sent_at) {
    record.last_message = model::DmLastMessage{std::move(*message_id), std::move(*content), std::move(*author_id),
                                               db::parse_dt(*sent_at)};
  }
  // MAX over no messages is null, which leaves the sequence empty instead of 0.
  record.last_sequence = row.get<std::optional<std::int64_t>>(15);
  return record;
}

// Every row of the query, in its order; a failed read or an unopenable key fails the whole list.
template <class... Binds>
std::expected<std::vector<model::DmChannelResponse>, std::string> query_conversations(
    const AppState& state, std::string_view viewer_id, const std::string& sql, const Binds&... binds) {
  // Declared before the statement and therefore destroyed after it, so the statement does not
  // outlive its hold on the connection.
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(conn.error().message);
  auto stmt = conn->query(sql, binds...);
  if (!stmt) return std::unexpected(stmt.error().message);
  std::vector<model::DmChannelResponse> records;
  while (true) {
    // A step has three outcomes: an error, true with a row to read, or false at the end. The row
    // has to be converted before the next step replaces it.
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error().message);
    if (!*more) break;
    auto record = row_to_dm_response(state, viewer_id, *stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Joins select, filter and order into one query. The four binds are one for the join's CASE and
// three for the filter; the route name serves just to label a logged or returned database error.
http::Response list_conversations(const AppState& state, const http::Caller& caller, std::string_view filter,
                                  std::string_view route) {
  const std::string sql = std::string(conversation_select) + std::string(filter) + std::string(list_order);
  const auto& me = caller.user_id;
  auto records = query_conversations(state, me, sql, me, me, me, me);
  if (!records) return http::database_error(fmt::format("{}: {}", route, records.error()));
  return http::json_response(200, *records);
}

// The member of the pair who is not `user_id`.
std::string other_member(std::string_view user_id, std::string user1, std::string user2) {
  // Relies on user_id being one of the two. For a stranger it would return user1, so callers pass
  // pairs from rows already matched to that user.
  return user1 == user_id ? std::move(user2) : std::move(user1);
}

// Subscribes the caller, and the other member when he is connected (a later connection reconciles).
void subscribe_members(const AppState& state, std::string_view dm_id, std::string_view caller_id,
                       std::string_view other_id) {
  state.broker->subscribe(dm_id, caller_id);
  if (state.broker->is_connected(other_id)) state.broker->subscribe(dm_id, other_id);
}

// dm_channel_created to `recipient` with the conversation as he sees it; nothing when it cannot be read.
void announce_created(const AppState& state, std::string_view recipient, std::string_view dm_id) {
  // Two layers of result: an error is logged, while an empty value means the recipient has no such
  // conversation and is passed over quietly. Neither reaches the caller, whose change is already
  // stored by now.
  auto seen = fetch_dm_response_by_id(state, recipient, dm_id);
  if (!seen) {
    log::error(fmt::format("dm_channel_created for {} not sent: {}", recipient, seen.error()));
    return;
  }
  if (*seen) state.broker->send_to_user(recipient, model::WsServerMessage(server::DmChannelCreated{std::move(**seen)}));
}

// The status test turns the update into a check as well: of two acceptances at once, the second
// changes 0 rows, and callers read that count. Clearing both id columns leaves no trace of the
// request in an accepted row.
constexpr std::string_view accept_sql =
    "UPDATE dm_channels\n"
    "SET status = 'accepted', requester_id = NULL, blocked_by = NULL\n"
    "WHERE id = ? AND status = 'pending'";

// A friendship may be stored in either direction, so both are tried; the binds run a, b, b, a.
constexpr std::string_view friends_count_sql =
    "SELECT COUNT(*) FROM friendships\n"
    "WHERE status = 'accepted'\n"
    "AND ((user_id = ? AND friend_id = ?) OR (user_id = ? AND friend_id = ?))";

// Compares the ids in one order only, so it finds the row just when the pair comes from
// canonical_pair.
constexpr std::string_view pair_row_sql =
    "SELECT id, status, requester_id, blocked_by\n"
    "FROM dm_channels\n"
    "WHERE user1_id = ? AND user2_id = ?";

using PairRow = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;

// An error means the read failed; an empty value inside a good result means the pair has no
// conversation yet.
db::Result<std::optional<PairRow>> read_pair_row(db::Pool& pool, const MemberPair& pair) {
  return pool.query_optional<std::string, std::string, std::optional<std::string>, std::optional<std::string>>(
      pair_row_sql, pair.user1, pair.user2);
}

// The conversation the pair already has, for POST /dms: refused while blocked; a request the caller
// received is accepted by opening it.
http::Response open_existing_dm_channel(const std::optional<std::string>& requester_id,
                                        const std::optional<std::string>& blocked_by, const AppState& state,
                                        std::string_view caller_id, std::string_view dm_id, std::string_view status) {
  // Opening does not lift a block, even for the member who set it; that takes unblock_dm. The
  // wording tells the two sides apart, and a null blocked_by counts as the other side's block.
  if (status == "blocked") {
    return http::json_error(403, blocked_by == caller_id ? "You reported this conversation as spam"
                                                         : "This user is not accepting messages");
  }
  // The status came from an earlier read, so the row may have been torn down since; then there is
  // nothing left to open.
  auto members = state.db->query_optional<std::string, std::string>(
      "SELECT user1_id, user2_id FROM dm_channels WHERE id = ?", dm_id);
  if (!members) return http::database_error(members.error().message);
  if (!*members) return http::json_error(404, "DM not found");
  auto& [user1, user2] = **members;
  const std::string other_id = other_member(caller_id, std::move(user1), std::move(user2));

  // Say A has sent B a request. When B posts, the request is accepted; when A posts again, this
  // branch is skipped and he gets his still pending conversation back.
  if (status == "pending" && requester_id != caller_id) {
    auto accepted = state.db->execute(accept_sql, dm_id);
    if (!accepted) return http::database_error(accepted.error().message);
    // Blocked (or gone) since it was read: the acceptance changes nothing.
    if (*accepted == 0) return http::json_error(404, "Message request not found");
    // The requester already has this conversation as pending; the new record shows it to him as
    // accepted.
    if (requester_id) announce_created(state, *requester_id, dm_id);
  }
  subscribe_members(state, dm_id, caller_id, other_id);

  // Read after the update, so the answer carries the new status and not the one passed in.
  auto seen = fetch_dm_response_by_id(state, caller_id, dm_id);
  if (!seen) return http::database_error(fmt::format("POST /dms: {}", seen.error()));
  if (!*seen) return http::json_error(404, "DM not found");
  return http::json_response(200, **seen);
}

// The state a new conversation of the pair gets: accepted with the assistant or a friend, otherwise
// a request by the caller. A failed friendship count falls back to a request.
std::expected<bool, http::Response> opens_accepted(const AppState& state, std::string_view caller_id,
                                                   std::string_view other_id) {
  // A disabled assistant is a refusal, not a false: a false would create a pending request to the
  // assistant.
  if (other_id == assistant_id) {
    auto enabled = ai_bot_enabled(*state.db, caller_id);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return std::unexpected(ai_bot_disabled_error());
    return true;
  }
  // Rows in both directions count as 2, hence the test for at least 1.
  auto friends = state.db->query_one<std::int64_t>(friends_count_sql, caller_id, other_id, other_id, caller_id);
  return friends && *friends >= 1;
}

// ---- Teardown ----

// Deletes the stored bytes of the conversation's attachments after the commit; failures are logged.
void remove_attachment_files(const AppState& state, const std::vector<std::string>& attachment_ids) {
  // Each failure is logged and the loop goes on, since the database rows are already gone and one
  // bad file should not keep the others on disk.
  for (const auto& id : attachment_ids) {
    // With a storage object present, attachments are deleted there and the local directory is not
    // looked at.
    if (state.storage) {
      if (auto deleted = state.storage->delete_attachment(id); !deleted) {
        log::error(fmt::format("failed to delete S3 attachment {}: {}", id, deleted.error()));
      }
      continue;
    }
    auto path = uploads::file_path(state.uploads_dir, id);
    if (!path) {
      log::error(fmt::format("failed to delete local attachment {}: {}", id, path.error()));
      continue;
    }
    std::error_code failure;
    // A file that is already absent makes remove return false without an error, so it is not
    // logged as a failure.
    if (!std::filesystem::remove(*path, failure) && failure && failure != std::errc::no_such_file_or_directory) {
      log::error(fmt::format("failed to delete local attachment {}: {}", path->string(), failure.message()));
    }
  }
}

// What teardown still needs once the rows have been deleted: the id for sockets and calls, and the
// attachment ids for the files.
struct RemovedConversation {
  std::string id;
  std::vector<std::string> attachment_ids;
};

// Runs inside the caller's transaction and does not commit, so an error halfway lets the caller
// abandon every delete made here.
db::Result<std::optional<RemovedConversation>> delete_conversation(db::Connection& conn, const MemberPair& pair) {
  auto found = conn.query_optional<std::string, std::string>(
      "SELECT id, status FROM dm_channels WHERE user1_id = ? AND user2_id = ?", pair.user1, pair.user2);
  if (!found) return std::unexpected(std::move(found.error()));
  // A blocked conversation is kept, because its row is what holds the block: without it create_dm
  // would find no conversation and open a new one. The caller sees the same empty result as for a
  // pair without a conversation.
  if (!*found || std::get<1>(**found) == "blocked") return std::optional<RemovedConversation>{};
  RemovedConversation removed{std::move(std::get<0>(**found)), {}};
  // The attachment ids have to be collected now, as they can no longer be looked up once the
  // messages are deleted.
  auto attachments = db::cascade_delete_messages_for_channel(conn, removed.id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  removed.attachment_ids = std::move(*attachments);
  // The conversation row goes last, after the messages and read markers that carry its id.
  for (std::string_view sql : {"DELETE FROM read_markers WHERE channel_id = ?", "DELETE FROM dm_channels WHERE id = ?"}) {
    if (auto deleted = conn.execute(sql, removed.id); !deleted) return std::unexpected(std::move(deleted.error()));
  }
  return std::optional<RemovedConversation>{std::move(removed)};
}

}  // namespace

// ---- Shared operations ----

http::Response ai_bot_disabled_error() { return http::json_error(403, "Tovik AI bot is disabled"); }

// A user without a settings row, or with a null setting, counts as 1, so the assistant is on until
// it is switched off with 0.
std::expected<bool, http::Response> ai_bot_enabled(db::Pool& pool, std::string_view user_id) {
  auto enabled = pool.query_one<std::int64_t>(
      "SELECT COALESCE((SELECT ai_bot_enabled FROM user_settings WHERE user_id = ?), 1)", user_id);
  if (!enabled) return std::unexpected(http::database_error(enabled.error().message));
  return *enabled != 0;
}

// The sealing key comes from jwt_secret, and decrypt_dm_key must derive it the same way. Under
// another secret the stored keys would not open, and the lists containing them would fail.
std::string encrypt_dm_key(const AppState& state, std::string_view plain) {
  return conversation_keys::seal(crypto::sealing_key(state.jwt_secret), plain);
}

std::expected<std::string, std::string> decrypt_dm_key(const AppState& state, std::string_view stored) {
  return conversation_keys::open(crypto::sealing_key(state.jwt_secret), stored);
}

// Gives both members the same key for their row: "a9" with "b2" and "b2" with "a9" both become a9,
// b2. Reads and inserts by pair depend on this order.
MemberPair canonical_pair(std::string_view a, std::string_view b) {
  return a < b ? MemberPair{a, b} : MemberPair{b, a};
}

// The empty value stands for an unknown id as well as for a viewer who is not a member, and
// callers turn it into a 404 or skip their message.
std::expected<std::optional<model::DmChannelResponse>, std::string> fetch_dm_response_by_id(
    const AppState& state, std::string_view viewer_id, std::string_view dm_id) {
  const std::string sql = std::string(conversation_select) + std::string(by_id_filter);
  auto records = query_conversations(state, viewer_id, sql, viewer_id, dm_id, viewer_id, viewer_id);
  if (!records) return std::unexpected(std::move(records.error()));
  if (records->empty()) return std::optional<model::DmChannelResponse>{};
  return std::optional<model::DmChannelResponse>{std::move(records->front())};
}

// The message goes out only if the registry had a call to remove, so it is fine to call this for a
// conversation without one.
bool end_conversation_call(const AppState& state, std::string_view dm_id, std::string_view first,
                           std::string_view second) {
  if (!state.broker->dm_calls().remove(dm_id)) return false;
  const model::WsServerMessage ended(server::DmCallEnded{std::string(dm_id)});
  state.broker->send_to_user(first, ended);
  state.broker->send_to_user(second, ended);
  return true;
}

// The optional first step shares the transaction with the deletion, so its writes are committed
// together with it. If it returns false, the function leaves before the commit and before anything
// is deleted.
std::expected<Teardown, http::Response> teardown_dm(const AppState& state, std::string_view a, std::string_view b,
                                                    const TeardownFirstStep& first) {
  std::optional<RemovedConversation> removed;
  {
    // An immediate transaction takes the write lock at the start, so no other writer can change
    // the pair between the first step and the deletion. The block ends it before the slower work
    // on files and sockets.
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return std::unexpected(http::database_error(tx.error().message));
    if (first) {
      auto go_on = first(tx->conn());
      if (!go_on) return std::unexpected(http::database_error(go_on.error().message));
      if (!*go_on) return Teardown::stopped;
    }
    auto deleted = delete_conversation(tx->conn(), canonical_pair(a, b));
    if (!deleted) return std::unexpected(http::database_error(deleted.error().message));
    // Nothing outside the database has been touched yet; a deleted file could not be brought back
    // if the commit failed.
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(http::database_error(committed.error().message));
    }
    removed = std::move(*deleted);
  }
  // Covers a blocked pair too. The first step's writes are committed in this case as well.
  if (!removed) return Teardown::no_conversation;

  remove_attachment_files(state, removed->attachment_ids);
  // Subscriptions go first, then the call is ended, and the removal is announced last, so a client
  // hears of the ended call while it still knows the conversation. The messages are addressed to
  // users and need no subscription.
  state.broker->unsubscribe(removed->id, a);
  state.broker->unsubscribe(removed->id, b);
  end_conversation_call(state, removed->id, a, b);
  const model::WsServerMessage gone(server::DmChannelRemoved{removed->id});
  state.broker->send_to_user(a, gone);
  state.broker->send_to_user(b, gone);
  return Teardown::removed;
}

// ---- Routes ----

http::Response list_dms(const AppState& state, const http::Caller& caller, http::Request&) {
  return list_conversations(state, caller, open_list_filter, "GET /dms");
}

http::Response list_dm_requests(const AppState& state, const http::Caller& caller, http::Request&) {
  return list_conversations(state, caller, requests_list_filter, "GET /dms/requests");
}

http::Response list_blocked_dms(const AppState& state, const http::Caller& caller, http::Request&) {
  return list_conversations(state, caller, blocked_list_filter, "GET /dms/blocked");
}

// Finds or creates the pair's conversation: 201 for a new one, 200 for one that was there. An
// existing conversation goes through open_existing_dm_channel, which may accept a request on the
// way.
http::Response create_dm(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::CreateDmRequest>(request);
  if (!body) return std::move(body.error());
  const std::string& me = caller.user_id;
  const std::string& other_id = body->user_id;

  if (other_id == me) return http::json_error(400, "Cannot create DM with yourself");
  auto users = state.db->query_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE id = ?", other_id);
  if (!users) return http::database_error(users.error().message);
  if (*users < 1) return http::json_error(404, "User not found");
  // Decided before the lookup, so a caller who has switched the assistant off is refused even if
  // that conversation exists. For an existing row the value itself is not used.
  auto accepted = opens_accepted(state, me, other_id);
  if (!accepted) return std::move(accepted.error());

  const MemberPair pair = canonical_pair(me, other_id);
  auto existing = read_pair_row(*state.db, pair);
  if (!existing) return http::database_error(existing.error().message);
  if (*existing) {
    auto& [id, status, requester_id, blocked_by] = **existing;
    // The order differs from the columns of the row. The id and the status are both strings, so
    // swapping them would still compile.
    return open_existing_dm_channel(requester_id, blocked_by, state, me, id, status);
  }

  const std::string dm_id = new_id();
  // A requester is stored just for a pending row: null with a friend or the assistant, the
  // caller's id otherwise.
  const std::optional<std::string> requester = *accepted ? std::nullopt : std::optional<std::string>(me);
  // Check and insert are one statement, so a conversation created since read_pair_row gives 0
  // inserted rows and not a second row for the pair.
  auto inserted = state.db->execute(
      "INSERT INTO dm_channels (id, user1_id, user2_id, encryption_key, created_at, status, requester_id)\n"
      "SELECT ?, ?, ?, ?, ?, ?, ?\n"
      "WHERE NOT EXISTS (SELECT 1 FROM dm_channels WHERE user1_id = ? AND user2_id = ?)",
      dm_id, pair.user1, pair.user2, encrypt_dm_key(state, conversation_keys::make()),
      format_stored_timestamp(state.clock.wall()), *accepted ? "accepted" : "pending", requester, pair.user1,
      pair.user2);
  if (!inserted) return http::failure("Failed to create DM channel", inserted.error().message);
  if (*inserted == 0) {
    // Another request created the pair's conversation first.
    auto raced = read_pair_row(*state.db, pair);
    if (!raced) return http::database_error(raced.error().message);
    // The row that blocked the insert can be gone again by this read, for instance through a
    // teardown.
    if (!*raced) return http::database_error("row not found");
    auto& [id, status, requester_id, blocked_by] = **raced;
    // When two strangers write to each other at the same moment, the later insert adds nothing and
    // that caller finds the other's request, which opening then accepts.
    return open_existing_dm_channel(requester_id, blocked_by, state, me, id, status);
  }

  subscribe_members(state, dm_id, me, other_id);
  // Sent for a request as well as for an accepted conversation; the status in the record tells the
  // recipient which it is.
  announce_created(state, other_id, dm_id);
  auto seen = fetch_dm_response_by_id(state, me, dm_id);
  if (!seen) return http::failure("Failed to create DM channel", seen.error());
  if (!*seen) return http::failure("Failed to create DM channel", "the new conversation is not found");
  return http::json_response(201, **seen);
}

http::Response accept_dm_request(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& dm_id = request.param("dm_id");
  const std::string& me = caller.user_id;

  // An unknown id, a conversation of other people and one no longer pending all give no row, hence
  // the same 404.
  auto request_row = state.db->query_optional<std::string, std::string, std::optional<std::string>>(
      "SELECT user1_id, user2_id, requester_id\n"
      "FROM dm_channels\n"
      "WHERE id = ? AND status = 'pending' AND (user1_id = ? OR user2_id = ?)",
      dm_id, me, me);
  if (!request_row) return http::database_error(request_row.error().message);
  if (!*request_row) return http::json_error(404, "Message request not found");
  auto& [user1, user2, requester_id] = **request_row;
  // Without a requester it cannot be told who the recipient is, so nobody may accept through this
  // route.
  if (!requester_id) return http::json_error(400, "Invalid message request");
  if (*requester_id == me) return http::json_error(403, "Only the recipient can accept this request");

  // The sender check above holds for the row as it was read; accept_sql tests the status once more
  // at the moment of writing.
  auto accepted = state.db->execute(accept_sql, dm_id);
  if (!accepted) return http::database_error(accepted.error().message);
  // Blocked since it was read: the acceptance changes nothing.
  if (*accepted == 0) return http::json_error(404, "Message request not found");

  const std::string other_id = other_member(me, std::move(user1), std::move(user2));
  subscribe_members(state, dm_id, me, other_id);
  announce_created(state, *requester_id, dm_id);
  auto seen = fetch_dm_response_by_id(state, me, dm_id);
  // The doubled braces are an escape: fmt prints {dm_id} literally and does not look for an
  // argument.
  if (!seen) return http::database_error(fmt::format("POST /dms/{{dm_id}}/accept: {}", seen.error()));
  if (!*seen) return http::json_error(404, "Message request not found");
  return http::json_response(200, **seen);
}

// Blocks the conversation for both members but keeps its row and messages, so unblock_dm can bring
// it back. Accepted conversations and pending requests can both be reported.
http::Response report_dm_spam(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& dm_id = request.param("dm_id");
  const std::string& me = caller.user_id;

  auto members = state.db->query_optional<std::string, std::string>(
      "SELECT user1_id, user2_id\n"
      "FROM dm_channels\n"
      "WHERE id = ? AND status != 'blocked' AND (user1_id = ? OR user2_id = ?)",
      dm_id, me, me);
  if (!members) return http::database_error(members.error().message);
  if (!*members) return http::json_error(404, "Conversation not found");
  // Guarded, so that a report racing the other member's never takes over his block.
  auto blocked = state.db->execute(
      "UPDATE dm_channels\n"
      "SET status = 'blocked', blocked_by = ?\n"
      "WHERE id = ? AND status != 'blocked'",
      me, dm_id);
  if (!blocked) return http::database_error(blocked.error().message);
  if (*blocked == 0) return http::json_error(404, "Conversation not found");

  auto& [user1, user2] = **members;
  const std::string other_id = other_member(me, std::move(user1), std::move(user2));
  state.broker->unsubscribe(dm_id, me);
  state.broker->unsubscribe(dm_id, other_id);
  end_conversation_call(state, dm_id, me, other_id);
  // The same message that teardown_dm sends, so it does not tell the other member that he was
  // blocked.
  const model::WsServerMessage gone(server::DmChannelRemoved{dm_id});
  state.broker->send_to_user(me, gone);
  state.broker->send_to_user(other_id, gone);
  return http::empty(204);
}

// Restores the conversation as accepted whatever it was before: a request that was reported while
// pending also comes back accepted, with its requester cleared.
http::Response unblock_dm(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& dm_id = request.param("dm_id");
  const std::string& me = caller.user_id;

  // Asks for blocked_by as well, so the blocked member gets a 404 and cannot lift the block
  // himself.
  auto members = state.db->query_optional<std::string, std::string>(
      "SELECT user1_id, user2_id\n"
      "FROM dm_channels\n"
      "WHERE id = ? AND status = 'blocked' AND blocked_by = ?\n"
      "AND (user1_id = ? OR user2_id = ?)",
      dm_id, me, me, me);
  if (!members) return http::database_error(members.error().message);
  if (!*members) return http::json_error(404, "Blocked conversation not found");
  auto unblocked = state.db->execute(
      "UPDATE dm_channels\n"
      "SET status = 'accepted', requester_id = NULL, blocked_by = NULL\n"
      "WHERE id = ? AND status = 'blocked' AND blocked_by = ?",
      dm_id, me);
  if (!unblocked) return http::database_error(unblocked.error().message);

  auto& [user1, user2] = **members;
  const std::string other_id = other_member(me, std::move(user1), std::move(user2));
  // Undoes the unsubscribing done by report_dm_spam. The other member was told that the
  // conversation is gone, so he also needs a created message to get it back.
  subscribe_members(state, dm_id, me, other_id);
  announce_created(state, other_id, dm_id);
  auto seen = fetch_dm_response_by_id(state, me, dm_id);
  if (!seen) return http::database_error(fmt::format("POST /dms/{{dm_id}}/unblock: {}", seen.error()));
  if (!*seen) return http::json_error(404, "Blocked conversation not found");
  return http::json_response(200, **seen);
}

// Stores the text the caller sends as a message written by the assistant, in the caller's own
// conversation with it.
http::Response bot_message(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& dm_id = request.param("dm_id");
  auto body = http::read_json_body<model::BotMessageRequest>(request);
  if (!body) return std::move(body.error());
  const std::string& me = caller.user_id;

  auto other = state.db->query_optional<std::string>(
      "SELECT CASE WHEN user1_id = ? THEN user2_id ELSE user1_id END\n"
      "FROM dm_channels\n"
      "WHERE id = ? AND (user1_id = ? OR user2_id = ?)",
      me, dm_id, me, me);
  if (!other) return http::database_error(other.error().message);
  if (!*other) return http::json_error(404, "DM not found");
  // Keeps a member from putting words in the assistant's name into a conversation with another
  // person.
  if (**other != assistant_id) return http::json_error(403, "Not a bot DM");
  // The setting is checked on each message, since it may have been switched off after the
  // conversation was opened.
  auto enabled = ai_bot_enabled(*state.db, me);
  if (!enabled) return std::move(enabled.error());
  if (!*enabled) return ai_bot_disabled_error();
  if (records::content_too_long(body->content)) return http::json_error(400, records::content_too_long_text);

  // The assistant's names are read with the insert, so a stored reply always has its whole record.
  auto stored = records::store_and_announce(
      state, records::NewMessage{dm_id, std::string(assistant_id), std::move(body->content), std::move(body->nonce),
                                 std::nullopt, std::nullopt});
  if (!stored) return http::database_error(stored.error().error.message);
  return http::json_response(201, *stored);
}

namespace {

// The three lists, which just read, are marked for the I/O thread; the other rows leave that field
// at its default. Designated initializers must keep the order in which Route declares its members.
const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/dms", .signed_in = &list_dms, .runs = http::Runs::io_thread},
    {.method = http::Method::post, .pattern = "/dms", .signed_in = &create_dm},
    {.method = http::Method::get, .pattern = "/dms/requests",
     .signed_in = &list_dm_requests, .runs = http::Runs::io_thread},
    {.method = http::Method::get, .pattern = "/dms/blocked",
     .signed_in = &list_blocked_dms, .runs = http::Runs::io_thread},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/accept", .signed_in = &accept_dm_request},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/report-spam", .signed_in = &report_dm_spam},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/unblock", .signed_in = &unblock_dm},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/bot-message", .signed_in = &bot_message},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::dms
