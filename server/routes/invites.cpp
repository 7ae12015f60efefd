/*
 * Creates, lists, deletes and previews invite codes, and lets a signed-in user join a server with
 * one. Previews and joining go through the same usability check, so they agree on which codes are
 * unknown, expired or used up. Managing invites rests on the caller's permissions in the server
 * instead. Joining is the delicate path: the membership is written first, the use is counted
 * second, and the membership is taken back if no use could be counted. Only then are other members
 * told.
 */
#include "server/routes/invites.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/base/crypto.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/db/rows.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/member_access.hpp"
#include "server/routes/membership_sync.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/presence.hpp"
#include "shared/ids.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::invites {

namespace {

// Tested with holds_any, so either permission is enough to create and list invites.
constexpr db::Permissions kInviteManagers = db::CREATE_INVITE | db::MANAGE_SERVER;
// 365 days of 86,400 seconds; the refusal text in create_invite spells out the same number and
// must change along with it.
constexpr std::int64_t kMaxInviteLifetimeSeconds = 31536000;

// Turns stored texts into the model's timestamps. A null `expires_at` stays empty, which stands
// for an invite without an end.
model::Invite invite_record(std::string id, std::string server_id, std::string code, std::string creator_id,
                            std::optional<std::int64_t> max_uses, std::int64_t uses,
                            const std::optional<std::string>& expires_at, const std::string& created_at) {
  std::optional<Timestamp> expiry;
  if (expires_at) expiry = parse_timestamp(*expires_at);
  return model::Invite{std::move(id), std::move(server_id), std::move(code), std::move(creator_id),
                       max_uses,      uses,                 expiry,          db::parse_dt(created_at)};
}

// The comparison is strict: an invite whose expiry equals `now` can still be used. One without an
// expiry never expires.
bool has_expired(const std::optional<std::string>& expires_at, Timestamp now) {
  if (!expires_at) return false;
  const auto expiry = parse_timestamp(*expires_at);
  return expiry && *expiry < now;
}

// With a maximum of 5, an invite at 4 uses still works and one at 5 does not; without a maximum
// the count doesn't matter.
bool is_used_up(std::optional<std::int64_t> max_uses, std::int64_t uses) { return max_uses && uses >= *max_uses; }

http::Response invite_expired() { return http::json_error(410, "This invite has expired"); }
http::Response invite_used_up() { return http::json_error(410, "This invite has reached its maximum uses"); }

// An invite that may still be used.
struct UsableInvite {
  std::string id;
  std::string server_id;
};

// 404 "Invalid invite code", 410 "This invite has expired" (expired before `now`) / "This invite has
// reached its maximum uses", 500 "Database error".
std::expected<UsableInvite, http::Response> usable_invite(db::Pool& pool, std::string_view code, Timestamp now) {
  auto invite = pool.query_optional<std::string, std::string, std::optional<std::int64_t>, std::int64_t,
                                    std::optional<std::string>>(
      "SELECT id, server_id, max_uses, uses, expires_at FROM invites WHERE code = ?", code);
  if (!invite) return std::unexpected(http::database_error(invite.error().message));
  if (!*invite) return std::unexpected(http::json_error(404, "Invalid invite code"));
  auto& [id, server_id, max_uses, uses, expires_at] = **invite;
  // Expiry is tested first, so an invite that is both expired and used up is reported as expired.
  if (has_expired(expires_at, now)) return std::unexpected(invite_expired());
  if (is_used_up(max_uses, uses)) return std::unexpected(invite_used_up());
  return UsableInvite{std::move(id), std::move(server_id)};
}

// What both invite previews show of a usable invite's server.
struct InviteServer {
  std::string server_id;
  std::string name;
  std::optional<std::string> icon;
  std::int64_t member_count = 0;
};

// The refusals of usable_invite, then 404 "Server not found", 500 "Database error".
std::expected<InviteServer, http::Response> validated_invite_server(db::Pool& pool, std::string_view code,
                                                                   Timestamp now) {
  auto invite = usable_invite(pool, code, now);
  if (!invite) return std::unexpected(std::move(invite.error()));
  const std::string& server_id = invite->server_id;

  auto server = pool.query_optional<std::string, std::string, std::optional<std::string>>(
      "SELECT id, name, icon FROM servers WHERE id = ?", server_id);
  if (!server) return std::unexpected(http::database_error(server.error().message));
  if (!*server) return std::unexpected(http::json_error(404, "Server not found"));
  // Counted at the time of each preview, so the number follows joins and departures.
  auto members = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM memberships WHERE server_id = ?", server_id);
  if (!members) return std::unexpected(http::database_error(members.error().message));
  auto& [id, name, icon] = **server;
  return InviteServer{std::move(id), std::move(name), std::move(icon), *members};
}

}  // namespace

// Draws eight characters, each equally likely. Six bits give 0 to 63 for 62 characters, and
// drawing again on 62 and 63 keeps the odds even; taking the remainder instead would make 'A' and
// 'B' twice as likely as the rest. The loop runs on the code's length, so a rejected draw costs
// only another turn.
std::string generate_invite_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string code;
  while (code.size() < 8) {
    const std::uint32_t index = crypto::random_uint32() >> 26;  // top six bits; 62 and 63 are drawn again
    if (index < kAlphabet.size()) code.push_back(kAlphabet[index]);
  }
  return code;
}

// Checks the body's form, then the permission, then the ranges, so a caller without permission
// learns nothing about the limits. Both limits are optional, and leaving one out stores null,
// meaning no limit of that kind.
http::Response create_invite(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::CreateInviteRequest>(request);
  if (!body) return std::move(body.error());

  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  if (!db::holds_any(held->permissions, kInviteManagers)) return http::json_error(403, "Missing permission");
  if (body->expires_after_seconds &&
      (*body->expires_after_seconds < 1 || *body->expires_after_seconds > kMaxInviteLifetimeSeconds)) {
    return http::json_error(400, "expires_after_seconds must be between 1 and 31536000");
  }
  if (body->max_uses && *body->max_uses < 1) return http::json_error(400, "max_uses must be at least 1");

  const std::string invite_id = new_id();
  const std::string code = generate_invite_code();
  // Read once, so the expiry is exactly the requested number of seconds after `created_at`.
  const Timestamp created = state.clock.wall();
  std::optional<Timestamp> expires;
  if (body->expires_after_seconds) expires = created + std::chrono::seconds(*body->expires_after_seconds);
  std::optional<std::string> expires_text;
  if (expires) expires_text = format_stored_timestamp(*expires);

  auto inserted = state.db->execute(
      "INSERT INTO invites (id, server_id, code, creator_id, max_uses, uses, expires_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
      invite_id, server_id, code, caller.user_id, body->max_uses, expires_text, format_stored_timestamp(created));
  if (!inserted) return http::failure("Failed to create invite", inserted.error().message);
  // Built from the values just written and not read back; the 0 matches the literal `uses` in the
  // insert.
  const model::Invite invite{invite_id, server_id, code, caller.user_id, body->max_uses, 0, expires, created};
  return http::json_response(201, invite);
}

// Lists expired and used-up invites as well, since the query filters by server alone. The join
// supplies the creator's name and leaves out an invite whose creator has no user row.
http::Response list_invites(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);

  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  if (!db::holds_any(held->permissions, kInviteManagers)) return http::json_error(403, "Missing permission");
  auto rows = state.db->query_all<std::string, std::string, std::string, std::string, std::optional<std::int64_t>,
                                  std::int64_t, std::optional<std::string>, std::string, std::string>(
      "SELECT i.id, i.server_id, i.code, i.creator_id, i.max_uses, i.uses, i.expires_at, i.created_at, u.username "
      "FROM invites i JOIN users u ON u.id = i.creator_id WHERE i.server_id = ? ORDER BY i.created_at DESC",
      server_id);
  if (!rows) return http::database_error(rows.error().message);
  std::vector<model::InviteWithCreator> invites;
  invites.reserve(rows->size());
  // The names follow the order of the SELECT columns and must be changed together with it. The
  // binding is a mutable reference, so the strings can be moved out of the rows.
  for (auto& [id, invite_server, code, creator_id, max_uses, uses, expires_at, created_at, username] : *rows) {
    model::InviteWithCreator listed;
    // Assigns just the base part of the record, leaving the creator's name to be filled in on its
    // own.
    static_cast<model::Invite&>(listed) = invite_record(std::move(id), std::move(invite_server), std::move(code),
                                                        std::move(creator_id), max_uses, uses, expires_at, created_at);
    listed.creator_name = std::move(username);
    invites.push_back(std::move(listed));
  }
  return http::json_response(200, invites);
}

http::Response delete_invite(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  const std::string& invite_id = request.param("invite_id");

  // Matching the server as well keeps an invite id of another server from being deleted through
  // this one, where the caller may hold more permissions.
  auto creator = state.db->query_optional<std::string>("SELECT creator_id FROM invites WHERE id = ? AND server_id = ?",
                                                       invite_id, server_id);
  if (!creator) return http::database_error(creator.error().message);
  if (!*creator) return http::json_error(404, "Invite not found");
  auto held = db::get_permissions(*state.db, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  // Having created the invite is not enough: a creator who has since lost CREATE_INVITE can't
  // delete it without MANAGE_SERVER, which covers anyone's invites.
  const bool own_invite = **creator == caller.user_id && db::holds_any(held->permissions, db::CREATE_INVITE);
  if (!db::holds_any(held->permissions, db::MANAGE_SERVER) && !own_invite) {
    return http::json_error(403, "Missing permission");
  }
  // The number of deleted rows is not looked at, so if someone else removed the invite in the
  // meantime the answer is still 204.
  if (auto done = state.db->execute("DELETE FROM invites WHERE id = ? AND server_id = ?", invite_id, server_id);
      !done) {
    return http::failure("Failed to delete invite", done.error().message);
  }
  return http::empty(204);
}

// Looking changes nothing: no use is counted. Unlike the public preview, this one knows the caller
// and can say whether they are a member already.
http::Response invite_preview(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& code = request.param("code");

  auto server = validated_invite_server(*state.db, code, state.clock.wall());
  if (!server) return std::move(server.error());
  auto member = member_access::is_member(*state.db, caller.user_id, server->server_id);
  if (!member) return std::move(member.error());
  return http::json_response(200, model::InvitePreview{code, server->server_id, server->name, server->icon,
                                                      server->member_count, *member});
}

// Open to callers who are not signed in, so the object is put together by hand with three fields
// and leaves out the server's id.
http::Response public_invite_preview(const AppState& state, http::Request& request) {
  auto server = validated_invite_server(*state.db, request.param("code"), state.clock.wall());
  if (!server) return std::move(server.error());
  const auto preview = json::Object()
                           .set("name", server->name)
                           .set("icon", server->icon)
                           .set("member_count", static_cast<long long>(server->member_count));
  return http::json_text(200, preview.str());
}

http::Response join_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::JoinServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;
  const std::string& user_id = caller.user_id;

  // Gives the precise refusal early, but doesn't reserve a use; the limit is enforced by the
  // conditional update further down.
  auto invite = usable_invite(pool, body->invite_code, state.clock.wall());
  if (!invite) return std::move(invite.error());
  const std::string& invite_id = invite->id;
  const std::string& server_id = invite->server_id;

  auto found = db::find_server(pool, server_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Server not found");
  model::Server server = std::move(**found);
  model::JoinServerResponse answer{std::move(server), std::nullopt, std::nullopt, std::nullopt};
  // Moves the key out of the server record into the answer's own field and leaves the record's
  // field empty, so it appears in one place only.
  answer.encryption_key = std::exchange(answer.server.encryption_key, std::nullopt);

  const Timestamp joined = state.clock.wall();
  auto position = member_access::next_membership_position(pool, user_id);
  if (!position) return std::move(position.error());
  // For someone who is already a member the insert is ignored and reports 0 rows, so their
  // position and joining time stay as they were.
  auto inserted = pool.execute(
      "INSERT OR IGNORE INTO memberships (user_id, server_id, position, joined_at) VALUES (?, ?, ?, ?)", user_id,
      server_id, *position, format_stored_timestamp(joined));
  if (!inserted) return http::failure("Failed to join server", inserted.error().message);

  // Joining again succeeds and costs no use. `already_member` is set on this path only, and the
  // last step before the answer relies on that.
  if (*inserted == 0) {
    answer.already_member = true;
  } else {
    // Test and increment are one statement, so simultaneous joins can't pass the maximum. With a
    // maximum of 5 and 4 uses, two users may both get past the first check; one update brings the
    // count to 5, the other matches no row, and that user's membership is removed and answered
    // with 410.
    auto counted = pool.execute(
        "UPDATE invites SET uses = uses + 1 WHERE id = ? AND (max_uses IS NULL OR uses < max_uses)", invite_id);
    if (!counted || *counted == 0) {
      // Without a counted use the membership would bypass the invite's limit.
      (void)pool.execute("DELETE FROM memberships WHERE user_id = ? AND server_id = ?", user_id, server_id);
      return counted ? invite_used_up() : http::database_error(counted.error().message);
    }
    auto profile = pool.query_optional<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                       std::optional<std::string>>(
        "SELECT username, display_name, avatar, header, status_text FROM users WHERE id = ?", user_id);
    // A profile that can't be read costs only the announcement; the membership is stored and
    // counted by now, so the join goes on.
    if (profile && *profile) {
      auto& [username, display_name, avatar, header, status_text] = **profile;
      model::ServerMember member{user_id, std::move(username), std::move(display_name), std::move(avatar),
                                 std::move(header), std::move(status_text), joined, {}};
      state.broker->broadcast_to_server(
          server_id, model::WsServerMessage{model::ws_server::MemberJoined{server_id, std::move(member)}});
    }
  }
  // Runs for existing members too, so joining again also brings their subscriptions back in step.
  // Its outcome is passed to the client as a warning and doesn't undo the join.
  answer.sync_warning = membership_sync::reconcile_user_subscriptions_fail_closed(state, user_id, "join_server");
  if (!answer.already_member) ws::share_statuses_on_join(state, server_id, user_id);
  return http::json_response(200, answer);
}

namespace {

// Previews and the listing, which only read, name the I/O thread; joining, creating and deleting
// keep the default. Only the public preview uses `open`, whose handler gets no caller.
const http::Route rows[] = {
    {.route = model::route("servers.join"), .signed_in = &join_server},
    {.route = model::route("servers.invitePreview"), .signed_in = &invite_preview,
     .runs = http::Runs::io_thread},
    {.route = model::route("servers.publicInvitePreview"),
     .open = &public_invite_preview, .runs = http::Runs::io_thread},
    {.route = model::route("servers.listInvites"), .signed_in = &list_invites,
     .runs = http::Runs::io_thread},
    {.route = model::route("servers.createInvite"), .signed_in = &create_invite},
    {.route = model::route("servers.deleteInvite"), .signed_in = &delete_invite},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::invites
