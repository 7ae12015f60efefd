/*
 * Answers the friend endpoints by reading and changing `friendships` rows and then telling the
 * other account over the broker. The three listings share one loader that runs a six-column query
 * and stamps a status on each row; the accepted list also gets the assistant, which is built on
 * the fly. The changing handlers read the caller as one side and the path or username as the
 * other, so the column an id is bound to decides who may do what. Messages go out only after the
 * rows are stored.
 */
#include "server/routes/friends.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "server/db/rows.hpp"
#include "server/db/user_summaries.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/dms.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::friends {

namespace {

namespace server = model::ws_server;
using dms::assistant_id;

// Shared by accept and reject, so a request that never existed and one that vanished a moment ago
// give the same 404 text.
constexpr std::string_view no_request_text = "No pending friend request from this user";

// Friendship rows joined with the other account: its summary in columns 0 to 4, the row's
// created_at in column 5.
constexpr std::string_view friends_sql =
    "SELECT f.friend_id, u.username, u.display_name, u.avatar, u.created_at, f.created_at\n"
    "FROM friendships f\n"
    "JOIN users u ON u.id = f.friend_id\n"
    "WHERE f.user_id = ? AND f.status = 'accepted'";

// The mirror of the outgoing query: here the caller is `friend_id`, the recipient, so the joined
// account is the requester in `user_id`.
constexpr std::string_view incoming_sql =
    "SELECT f.user_id, u.username, u.display_name, u.avatar, u.created_at, f.created_at\n"
    "FROM friendships f\n"
    "JOIN users u ON u.id = f.user_id\n"
    "WHERE f.friend_id = ? AND f.status = 'pending'";

// Differs from the accepted query only in the status. A pending request has a single row with the
// requester in `user_id`, so requests sent to the caller don't show up here.
constexpr std::string_view outgoing_sql =
    "SELECT f.friend_id, u.username, u.display_name, u.avatar, u.created_at, f.created_at\n"
    "FROM friendships f\n"
    "JOIN users u ON u.id = f.friend_id\n"
    "WHERE f.user_id = ? AND f.status = 'pending'";

// Runs one of the three queries above, each with a single placeholder for the user. The status is
// not selected but passed in, so it must agree with the one in the query's WHERE clause. No
// matching rows give an empty list, not an error.
db::Result<std::vector<model::Friendship>> load_friendships(db::Pool& pool, std::string_view sql,
                                                            std::string_view user_id, model::FriendshipStatus status) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->query(sql, user_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<model::Friendship> list;
  // A step has three outcomes: an error, which drops the rows gathered so far, false at the end of
  // the rows, and true with a row to read.
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    list.push_back(model::Friendship{db::user_summary_from_row(*stmt, 0), status,
                                     db::parse_dt(stmt->get<std::string>(5))});
  }
  return list;
}

// The whole answer for listings that need nothing added after the query; list_friends calls the
// loader itself because it may still insert the assistant.
http::Response list_answer(db::Pool& pool, std::string_view sql, std::string_view user_id,
                           model::FriendshipStatus status) {
  auto list = load_friendships(pool, sql, user_id, status);
  if (!list) return http::database_error(list.error().message);
  return http::json_response(200, *list);
}

// The assistant as the first friend, while the caller has it switched on (also when the setting
// cannot be read); nothing when its account cannot be read.
std::optional<model::Friendship> assistant_entry(db::Pool& pool, std::string_view user_id) {
  const auto enabled = dms::ai_bot_enabled(pool, user_id);
  // Only a setting that was read and is off hides the assistant; a failed read leaves `enabled`
  // without a value and falls through.
  if (enabled && !*enabled) return std::nullopt;
  auto assistant = db::load_user_summary(pool, assistant_id);
  if (!assistant || !*assistant) return std::nullopt;
  // Copied out first, because the next line moves the summary that holds it.
  const Timestamp since = (*assistant)->created_at;
  return model::Friendship{std::move(**assistant), model::FriendshipStatus::accepted, since};
}

// The presence of `subject` to `recipient`, unless he is offline (or appears so).
void tell_presence(const AppState& state, std::string_view subject, std::string_view recipient) {
  const auto status = state.broker->get_presence(subject);
  if (status == model::PresenceStatus::offline) return;
  state.broker->send_to_user(recipient,
                             model::WsServerMessage(server::PresenceUpdate{{std::string(subject), status}}));
}

// Takes four values in the order a, b, b, a. The two halves are joined by a bare OR, so a further
// AND condition would need parentheses around the whole text, or it would bind to the second half
// alone.
constexpr std::string_view either_direction = "(user_id = ? AND friend_id = ?) OR (user_id = ? AND friend_id = ?)";

}  // namespace

http::Response list_friends(const AppState& state, const http::Caller& caller, http::Request&) {
  auto list = load_friendships(*state.db, friends_sql, caller.user_id, model::FriendshipStatus::accepted);
  if (!list) return http::database_error(list.error().message);
  // Guards against showing the assistant twice should a stored row name it; the entry is built
  // only when the list lacks it.
  const bool listed = std::ranges::any_of(*list, [](const auto& entry) { return entry.user.id == assistant_id; });
  if (!listed) {
    if (auto assistant = assistant_entry(*state.db, caller.user_id)) list->insert(list->begin(), std::move(*assistant));
  }
  return http::json_response(200, *list);
}

http::Response list_pending(const AppState& state, const http::Caller& caller, http::Request&) {
  return list_answer(*state.db, incoming_sql, caller.user_id, model::FriendshipStatus::pending);
}

http::Response list_outgoing(const AppState& state, const http::Caller& caller, http::Request&) {
  return list_answer(*state.db, outgoing_sql, caller.user_id, model::FriendshipStatus::pending);
}

// Resolves the username to an id, refuses the pairs that can't be made, stores one pending row and
// then tells the recipient. A request in the opposite direction is not taken as acceptance: if B
// has already asked A, then A asking B gets a 409.
http::Response send_request(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::FriendRequest>(request);
  if (!body) return std::move(body.error());
  const std::string& me = caller.user_id;

  auto target = state.db->query_optional<std::string>("SELECT id FROM users WHERE LOWER(username) = LOWER(?)",
                                                      body->username);
  if (!target) return http::database_error(target.error().message);
  if (!*target) return http::json_error(404, "User not found");
  const std::string& target_id = **target;
  // Compared by id, so the caller's own name in another letter case is caught too.
  if (target_id == me) return http::json_error(400, "Cannot send friend request to yourself");
  if (target_id == assistant_id)
    return http::json_error(400, "Tovik AI is already available — no friend request needed");

  // This look-up exists to choose the right message. Friends have two matching rows, but both say
  // 'accepted', so either one leads to the same answer.
  auto relation = state.db->query_optional<std::string>(
      "SELECT status FROM friendships WHERE " + std::string(either_direction), me, target_id, target_id, me);
  if (!relation) return http::database_error(relation.error().message);
  if (*relation)
    return http::json_error(409, **relation == "accepted" ? "Already friends" : "Friend request already pending");

  // The absence of a row is tested again inside the insert, since another request may have been
  // stored after the look-up. If A and B ask each other at once, both can pass the first check,
  // but the second insert finds the other's row, writes nothing and is answered with 409. The
  // three inserted values are bound first, then the four of the pair condition.
  auto stored = state.db->execute(
      "INSERT INTO friendships (user_id, friend_id, status, created_at)\n"
      "SELECT ?, ?, 'pending', ?\n"
      "WHERE NOT EXISTS (\n"
      "SELECT 1 FROM friendships\n"
      "WHERE " + std::string(either_direction) + "\n)",
      me, target_id, format_stored_timestamp(state.clock.wall()), me, target_id, target_id, me);
  if (!stored) return http::failure("Failed to send friend request", stored.error().message);
  if (*stored == 0) return http::json_error(409, "Friend request already pending");

  // Loaded after the insert, so the recipient hears only of a request that is stored.
  auto requester = db::load_user_summary(*state.db, me);
  if (!requester) return http::database_error(requester.error().message);
  if (!*requester) return http::database_error("row not found");
  state.broker->send_to_user(target_id, model::WsServerMessage(server::FriendRequest{std::move(**requester)}));
  return http::empty(204);
}

http::Response accept_request(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& requester_id = request.param("user_id");
  const std::string& me = caller.user_id;

  // The caller is bound as `friend_id`, so a requester can't accept a request of their own. This
  // early count spares a write transaction when there is nothing to accept.
  auto pending = state.db->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM friendships WHERE user_id = ? AND friend_id = ? AND status = 'pending'", requester_id, me);
  if (!pending) return http::database_error(pending.error().message);
  if (*pending == 0) return http::json_error(404, no_request_text);

  // One text for both rows, so the two sides show the same start of the friendship.
  const std::string since = format_stored_timestamp(state.clock.wall());
  {
    // The block ends the transaction's scope before the summary is loaded and messages are sent.
    // Both writes belong together: with requester A and caller B, row (A, B) turns accepted and
    // row (B, A) is added, and either one alone would make the friendship visible to one side
    // only.
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return http::database_error(tx.error().message);
    auto accepted = tx->conn().execute(
        "UPDATE friendships SET status = 'accepted', created_at = ? WHERE user_id = ? AND friend_id = ? AND status = "
        "'pending'",
        since, requester_id, me);
    if (!accepted) return http::database_error(accepted.error().message);
    // The update repeats the 'pending' condition, so its row count is what decides; the earlier
    // count may be out of date by now.
    if (*accepted != 1) return http::json_error(404, no_request_text);  // withdrawn, refused or accepted meanwhile
    if (auto written = tx->conn().execute(
            "INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES (?, ?, 'accepted', ?)", me,
            requester_id, since);
        !written) {
      return http::database_error(written.error().message);
    }
    if (auto committed = tx->commit(); !committed) return http::database_error(committed.error().message);
  }

  // Reached only after a successful commit, so no one is told of a friendship that was not stored.
  auto accepter = db::load_user_summary(*state.db, me);
  if (!accepter) return http::database_error(accepter.error().message);
  if (!*accepter) return http::database_error("row not found");
  state.broker->send_to_user(requester_id, model::WsServerMessage(server::FriendAccepted{std::move(**accepter)}));
  tell_presence(state, requester_id, me);
  tell_presence(state, me, requester_id);
  return http::empty(204);
}

// A single conditional delete both checks and acts, so no transaction is needed; its row count
// tells a refusal from a missing request. An accepted friendship doesn't match, nor does a request
// the caller sent.
http::Response reject_request(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& requester_id = request.param("user_id");
  auto deleted = state.db->execute(
      "DELETE FROM friendships WHERE user_id = ? AND friend_id = ? AND status = 'pending'", requester_id,
      caller.user_id);
  if (!deleted) return http::database_error(deleted.error().message);
  if (*deleted == 0) return http::json_error(404, no_request_text);
  return http::empty(204);
}

http::Response remove_friend(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& friend_id = request.param("user_id");
  const std::string& me = caller.user_id;
  if (friend_id == assistant_id) return http::json_error(400, "Tovik AI can't be removed");

  // The friendship rows go in the teardown's own transaction: a failure leaves everything in place.
  const auto delete_friendship = [&](db::Connection& conn) -> db::Result<bool> {
    auto deleted = conn.execute("DELETE FROM friendships WHERE " + std::string(either_direction), me, friend_id,
                                friend_id, me);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return *deleted > 0;
  };
  auto removed = dms::teardown_dm(state, me, friend_id, delete_friendship);
  if (!removed) return std::move(removed.error());
  if (*removed == dms::Teardown::stopped) return http::json_error(404, "Not friends with this user");
  return http::empty(204);
}

namespace {

// The three read-only listings name the I/O thread; the routes that write keep the default for
// `runs`.
const http::Route rows[] = {
    {.route = model::route("friends.list"), .signed_in = &list_friends, .runs = http::Runs::io_thread},
    {.route = model::route("friends.pending"), .signed_in = &list_pending, .runs = http::Runs::io_thread},
    {.route = model::route("friends.outgoing"), .signed_in = &list_outgoing, .runs = http::Runs::io_thread},
    {.route = model::route("friends.request"), .signed_in = &send_request},
    {.route = model::route("friends.accept"), .signed_in = &accept_request},
    {.route = model::route("friends.reject"), .signed_in = &reject_request},
    {.route = model::route("friends.remove"), .signed_in = &remove_friend},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::friends
