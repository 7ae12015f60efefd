/*
 * Handles a user's servers: listing and ordering them in his rail, and creating, changing and
 * deleting a server with the rows that hang on it. Input is checked first, database changes then
 * go through one immediate transaction per request, and connected clients are told after the
 * commit. Images and files lie outside the database, so their order matters: a new icon is stored
 * before a row names it, and old icons and attachments are removed only after the rows that named
 * them have changed. The helpers return either a ready HTTP response on failure or the value the
 * handler goes on with.
 */
#include "server/routes/servers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"
#include "server/base/validation.hpp"
#include "server/db/message_store.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/db/rows.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/invites.hpp"
#include "server/routes/member_access.hpp"
#include "server/routes/membership_sync.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/ids.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::servers {

namespace {

// 512 * 1024. It is held against the length of the icon text as sent, not against the decoded
// image.
constexpr std::size_t kMaxIconBytes = 524288;
// Shared by create_server and link_afk_channel, so an AFK channel gets the same position whichever
// of them creates it.
constexpr std::int64_t kAfkChannelPosition = 1000;

// Reads no clock: it formats the instant it is given, so one instant can serve several rows and
// the response alike.
std::string stored_now(Timestamp instant) { return format_stored_timestamp(instant); }

// ---- Icons ----

// The value to store for an icon text: a data URL is decoded and judged by its bytes, to be stored
// as a public image (its address is stored); the address of one of this server's images is kept in
// the form rows keep; any other text is stored as sent.
struct PreparedIcon {
  // Left empty and not read when upload is set, since the stored image's address then takes its
  // place.
  std::string text;                             // what is stored when no upload is needed
  std::optional<PublicImageData> upload;        // decoded image to store first
};

// A short-lived helper built for each use. It receives a plain pointer to the storage that the
// state owns, so it must not outlive the state.
PublicImages public_images(const AppState& state) { return PublicImages(state.storage.get(), state.uploads_dir); }

// Decodes and judges without storing anything. Keeping this apart from store_icon lets
// update_server refuse a bad icon, or another bad field, before an image is written.
std::expected<PreparedIcon, http::Response> prepare_icon(const AppState& state, const std::string& icon) {
  if (!icon.starts_with("data:")) {
    const PublicImages images = public_images(state);
    // An address can reach us in another form than the one rows keep; going through the key brings
    // it to the stored form. Text without a key here is passed on unchanged.
    if (auto key = images.key_of(icon)) return PreparedIcon{images.address_of(*key), std::nullopt};
    return PreparedIcon{icon, std::nullopt};
  }
  auto image = decode_sent_image(icon);
  if (!image) return std::unexpected(http::json_error(400, image.error()));
  return PreparedIcon{{}, std::move(*image)};
}

// Returns the text for the icon column. When nothing has to be uploaded that is the prepared text
// itself, and storage is not touched.
std::expected<std::string, http::Response> store_icon(const AppState& state, std::string_view server_id,
                                                      PreparedIcon icon) {
  if (!icon.upload) return std::move(icon.text);
  const PublicImages images = public_images(state);
  // Whole seconds, rounded down: 12.9 s counts as 12. Two icons sent for one server within the
  // same second thus pass the same values to new_key, a case the key comparison in
  // delete_replaced_icon allows for.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(state.clock.wall()).time_since_epoch().count();
  auto address = images.store(images.new_key(ImageKind::icon, server_id, seconds), *icon.upload);
  if (!address) return std::unexpected(http::refusal_response(images.store_refusal(address.error())));
  return std::move(*address);
}

// Once the row names its new icon (or none), the image the server issued for the old one goes,
// unless the new one was stored under the same key.
void delete_replaced_icon(const AppState& state, std::string_view server_id, const std::optional<std::string>& previous,
                          const std::optional<std::string>& current) {
  // Nothing to remove if there was no icon or if the text did not change; in the second case the
  // row still names the image.
  if (!previous || previous == current) return;
  const PublicImages images = public_images(state);
  const auto key = images.replaceable_key(*previous, ImageKind::icon, server_id);
  // Keys are compared because the addresses may differ as text and still name one image. A current
  // icon that is not one of this server's images has no key, so the old image goes. A failed
  // removal is ignored: the row is already settled and the request must not fail over a leftover
  // file.
  if (key && (!current || images.key_of(*current) != key)) (void)images.remove(*key);
}

// ---- Server deletion ----

struct DeletionStep {
  // Takes the server id as its single parameter. The numbered form ?1 lets a statement use that
  // one bound value in several places.
  std::string_view sql;
  std::string_view failure;
};

// Rows of the server and its channels beyond the channels' own content, deleted explicitly so the
// deletion never depends on how an older database declared its cascades.
constexpr DeletionStep kServerDeletionSteps[] = {
    {"DELETE FROM event_rsvps WHERE event_id IN (SELECT id FROM scheduled_events WHERE server_id = ?1 "
     "OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1))",
     "Failed to delete server events"},
    {"DELETE FROM scheduled_events WHERE server_id = ?1 OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1)",
     "Failed to delete server events"},
    {"DELETE FROM stream_states WHERE server_id = ?1 OR channel_id IN (SELECT id FROM channels WHERE server_id = ?1)",
     "Failed to delete server stream state"},
    {"DELETE FROM soundboard_sounds WHERE server_id = ?1", "Failed to delete server soundboard"},
};

// Runs after the channels are gone. Rows that refer to others come first and the server row last,
// so no step removes something that a remaining row still points to.
constexpr DeletionStep kServerRowSteps[] = {
    {"DELETE FROM voice_states WHERE server_id = ?1", "Failed to delete server voice state"},
    {"DELETE FROM member_roles WHERE server_id = ?1", "Failed to delete server member roles"},
    {"DELETE FROM invites WHERE server_id = ?1", "Failed to delete server invites"},
    {"DELETE FROM memberships WHERE server_id = ?1", "Failed to delete server memberships"},
    {"DELETE FROM categories WHERE server_id = ?1", "Failed to delete server categories"},
    {"DELETE FROM roles WHERE server_id = ?1", "Failed to delete server roles"},
    {"DELETE FROM servers WHERE id = ?1", "Failed to delete server"},
};

// What has to be collected before the rows vanish, because it is needed after the commit: whom to
// notify and which stored files to remove.
struct DeletedServer {
  std::vector<std::string> member_ids;
  std::vector<std::string> attachment_ids;
};

// Collects the ids, then deletes in three stages: rows that hang on the server or its channels,
// each channel with its content, and the server's own rows. A failure in any stage returns before
// the commit, so the server is not left half deleted.
std::expected<DeletedServer, http::Response> delete_server_rows(db::Pool& pool, std::string_view server_id) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(http::failure("Failed to start server deletion", tx.error().message));
  DeletedServer deleted;
  // Read inside the transaction, so the list matches the memberships that are deleted further
  // down.
  auto members = tx->conn().query_all<std::string>("SELECT user_id FROM memberships WHERE server_id = ?", server_id);
  if (!members) return std::unexpected(http::failure("Failed to delete server", members.error().message));
  deleted.member_ids = std::move(*members);
  auto channels = tx->conn().query_all<std::string>("SELECT id FROM channels WHERE server_id = ?", server_id);
  if (!channels) return std::unexpected(http::failure("Failed to delete server", channels.error().message));
  // Soundboard clips keep their bytes under the same names as attachments; both go after the commit.
  auto clips = tx->conn().query_all<std::string>("SELECT id FROM soundboard_sounds WHERE server_id = ?", server_id);
  if (!clips) return std::unexpected(http::failure("Failed to delete server soundboard", clips.error().message));
  deleted.attachment_ids = std::move(*clips);

  // Must precede the channel loop: several of these statements find their rows through a subselect
  // on channels, which would come up empty once the channels are deleted.
  for (const auto& step : kServerDeletionSteps) {
    if (auto done = tx->conn().execute(step.sql, server_id); !done) {
      return std::unexpected(http::failure(step.failure, done.error().message));
    }
  }
  // Each channel hands back the ids of its attachments. They join the soundboard clip ids already
  // in the list, so the caller removes all files in one go.
  for (const auto& channel_id : *channels) {
    auto attachments = db::cascade_delete_channel(tx->conn(), channel_id);
    if (!attachments)
      return std::unexpected(http::failure("Failed to delete server channels", attachments.error().message));
    deleted.attachment_ids.insert(deleted.attachment_ids.end(), attachments->begin(), attachments->end());
  }
  for (const auto& step : kServerRowSteps) {
    if (auto done = tx->conn().execute(step.sql, server_id); !done) {
      return std::unexpected(http::failure(step.failure, done.error().message));
    }
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(http::failure("Failed to commit server deletion", done.error().message));
  return deleted;
}

// ---- Server settings ----

bool is_afk_timeout(std::string_view value) {
  // A closed list of texts, compared exactly: "05" or "Off" is refused. The numbers are not
  // parsed; the column stores the text itself.
  return value == "off" || value == "5" || value == "10" || value == "15" || value == "never";
}

// Links the server's AFK voice channel: the first voice channel named "AFK", created when missing.
std::optional<http::Response> link_afk_channel(db::Connection& conn, std::string_view server_id, Timestamp now) {
  // An empty result means success. An existing link is kept as it is, so changing the timeout from
  // 5 to 10 neither creates nor relinks a channel.
  auto linked = conn.query_one<std::optional<std::string>>("SELECT afk_channel_id FROM servers WHERE id = ?", server_id);
  if (!linked) return http::database_error(linked.error().message);
  if (*linked) return std::nullopt;
  // Switching AFK off clears the link but leaves the channel, so switching it on again finds that
  // channel here instead of adding a second one.
  auto existing = conn.query_optional<std::string>(
      "SELECT id FROM channels WHERE server_id = ? AND channel_type = 'voice' AND name = 'AFK'", server_id);
  if (!existing) return http::database_error(existing.error().message);
  std::string channel_id;
  if (*existing) {
    channel_id = std::move(**existing);
  } else {
    channel_id = new_id();
    auto created = conn.execute(
        "INSERT INTO channels (id, server_id, name, topic, channel_type, position, created_at) "
        "VALUES (?, ?, 'AFK', NULL, 'voice', ?, ?)",
        channel_id, server_id, kAfkChannelPosition, stored_now(now));
    if (!created) return http::failure("Failed to create AFK channel", created.error().message);
  }
  // Runs in the caller's transaction together with the insert above, so a newly created channel is
  // not committed without being linked.
  if (auto done = conn.execute("UPDATE servers SET afk_channel_id = ? WHERE id = ?", channel_id, server_id); !done) {
    return http::failure("Failed to set AFK channel", done.error().message);
  }
  return std::nullopt;
}

// Holds values that update_server has already checked. An unset field leaves its column alone. In
// the nested optionals the outer level says whether to write and the inner one what: unset keeps,
// a set outer with an empty inner writes NULL, and a text replaces.
struct ServerChanges {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> icon;  // set: new value, nullopt inside clears
  std::optional<std::string> afk_timeout;
  std::optional<std::optional<std::string>> patch_notes_channel_id;
  std::optional<bool> events_enabled;
};

// An empty result means that everything was committed; otherwise it is the response to send. The
// fields share one transaction, so a failure on the last one also keeps the earlier ones from
// taking effect.
std::optional<http::Response> write_server_changes(db::Pool& pool, std::string_view server_id,
                                                   const ServerChanges& changes, Timestamp now) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return http::failure("Failed to start server update", tx.error().message);
  auto& conn = tx->conn();
  if (changes.name) {
    if (auto done = conn.execute("UPDATE servers SET name = ? WHERE id = ?", *changes.name, server_id); !done) {
      return http::failure("Failed to update server name", done.error().message);
    }
  }
  if (changes.icon) {
    if (auto done = conn.execute("UPDATE servers SET icon = ? WHERE id = ?", *changes.icon, server_id); !done) {
      return http::failure("Failed to update server icon", done.error().message);
    }
  }
  if (changes.afk_timeout) {
    // Only "off" drops the channel link. The other values, "never" included, need a channel and go
    // through link_afk_channel before the setting itself is written.
    if (*changes.afk_timeout == "off") {
      if (auto done = conn.execute(
              "UPDATE servers SET afk_channel_id = NULL WHERE id = ? AND afk_channel_id IS NOT NULL", server_id);
          !done) {
        return http::failure("Failed to clear AFK channel", done.error().message);
      }
    } else if (auto failed = link_afk_channel(conn, server_id, now)) {
      return failed;
    }
    if (auto done = conn.execute("UPDATE servers SET afk_timeout = ? WHERE id = ?", *changes.afk_timeout, server_id);
        !done) {
      return http::failure("Failed to update AFK setting", done.error().message);
    }
  }
  if (changes.patch_notes_channel_id) {
    const auto& channel = *changes.patch_notes_channel_id;
    if (auto done = conn.execute("UPDATE servers SET patch_notes_channel_id = ? WHERE id = ?", channel, server_id);
        !done) {
      return http::failure(channel ? "Failed to set patch notes channel" : "Failed to clear patch notes channel",
                           done.error().message);
    }
  }
  if (changes.events_enabled) {
    if (auto done =
            conn.execute("UPDATE servers SET events_enabled = ? WHERE id = ?", *changes.events_enabled, server_id);
        !done) {
      return http::failure("Failed to update events setting", done.error().message);
    }
  }
  if (auto done = tx->commit(); !done) return http::failure("Failed to commit server update", done.error().message);
  return std::nullopt;
}

}  // namespace

// ---- Server list and rail ----

http::Response list_servers(const AppState& state, const http::Caller& caller, http::Request&) {
  // The statement is stepped by hand because server_from_row reads its columns straight from it.
  // The connection is declared first and so outlives the statement that runs on it.
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  // The table alias s has to stay, since the shared column list is selected from a join with
  // memberships. Servers on the same position fall back to the order of joining.
  auto stmt = conn->query("SELECT " + std::string(db::server_columns) +
                              " FROM servers s JOIN memberships m ON m.server_id = s.id WHERE m.user_id = ? "
                              "ORDER BY m.position ASC, m.joined_at ASC",
                          caller.user_id);
  if (!stmt) return http::database_error(stmt.error().message);
  std::vector<model::Server> servers;
  while (true) {
    auto more = stmt->step();
    if (!more) return http::database_error(more.error().message);
    if (!*more) break;
    servers.push_back(db::server_from_row(*stmt));
  }
  return http::json_response(200, servers);
}

// Moves one server within the caller's own rail and renumbers the whole rail from 0. Other
// members' order is not affected, because the position belongs to the membership.
http::Response reorder_servers(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::ReorderServerRequest>(request);
  if (!body) return std::move(body.error());
  // Has to come before the cast to size_t below, where -1 would turn into a huge number and be
  // taken for the end of the rail.
  if (body->position < 0) return http::json_error(400, "Position must be >= 0");

  auto rail = state.db->query_all<std::string>(
      "SELECT server_id FROM memberships WHERE user_id = ? ORDER BY position ASC, joined_at ASC", caller.user_id);
  if (!rail) return http::database_error(rail.error().message);
  if (rail->empty()) return http::json_error(404, "No servers found");
  const auto found = std::ranges::find(*rail, body->server_id);
  if (found == rail->end()) return http::json_error(404, "Server not found");
  const auto current = static_cast<std::size_t>(found - rail->begin());
  // A position past the end means the last place: 9 in a rail of four becomes 3. The subtraction
  // cannot wrap, because an empty rail has already been answered with 404.
  const auto target = std::min(static_cast<std::size_t>(body->position), rail->size() - 1);
  if (target == current) return http::empty(204);

  // The id is moved out first because erase invalidates the iterator. The target counts in the
  // finished list: in A, B, C, D, moving A to 2 leaves B, C, D after the erase and gives B, C, A,
  // D.
  std::string moved = std::move(*found);
  rail->erase(found);
  rail->insert(rail->begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));

  auto tx = db::begin_immediate(*state.db);
  if (!tx) return http::failure("Failed to start transaction", tx.error().message);
  // All memberships are rewritten, not just the moved one, so gaps and equal positions left from
  // before disappear as well.
  for (std::size_t i = 0; i < rail->size(); ++i) {
    if (auto done = tx->conn().execute("UPDATE memberships SET position = ? WHERE user_id = ? AND server_id = ?",
                                       static_cast<std::int64_t>(i), caller.user_id, (*rail)[i]);
        !done) {
      return http::failure("Failed to reorder servers", done.error().message);
    }
  }
  if (auto done = tx->commit(); !done) return http::failure("Failed to commit server reorder", done.error().message);
  return http::empty(204);
}

// ---- Server lifecycle ----

http::Response create_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::CreateServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  if (auto valid = validation::validate_name(body->name, "Server name"); !valid) return http::refusal_response(valid.error());
  if (body->icon && body->icon->size() > kMaxIconBytes) return http::json_error(413, "Icon data too large (max 512KB)");
  const std::string server_id = new_id();
  const Timestamp created = state.clock.wall();
  const std::string created_at = stored_now(created);

  std::optional<std::string> icon;
  // The icon is stored before the transaction opens, so the server row can be inserted with its
  // final address and slow storage work does not hold the write lock.
  if (body->icon) {
    auto prepared = prepare_icon(state, *body->icon);
    if (!prepared) return std::move(prepared.error());
    auto stored = store_icon(state, server_id, std::move(*prepared));
    if (!stored) return std::move(stored.error());
    icon = std::move(*stored);
  }
  // Fetches the place in the creator's rail for his new membership; a failure here already carries
  // its response.
  auto position = member_access::next_membership_position(pool, caller.user_id);
  if (!position) return std::move(position.error());

  const std::string general_id = new_id();
  const std::string afk_id = new_id();
  {
    auto tx = db::begin_immediate(pool);
    if (!tx) return http::failure("Failed to start server creation", tx.error().message);
    auto& conn = tx->conn();
    if (auto done = conn.execute(
            "INSERT INTO servers (id, name, owner_id, icon, encryption_key, created_at) VALUES (?, ?, ?, ?, '', ?)",
            server_id, body->name, caller.user_id, icon, created_at);
        !done) {
      return http::failure("Failed to create server", done.error().message);
    }
    if (auto done = conn.execute(
            "INSERT INTO channels (id, server_id, name, topic, created_at) VALUES (?, ?, 'general', NULL, ?)",
            general_id, server_id, created_at);
        !done) {
      return http::failure("Failed to create default channel", done.error().message);
    }
    if (auto done =
            conn.execute("INSERT INTO channels (id, server_id, name, topic, channel_type, position, created_at) "
                         "VALUES (?, ?, 'AFK', NULL, 'voice', ?, ?)",
                         afk_id, server_id, kAfkChannelPosition, created_at);
        !done) {
      return http::failure("Failed to create AFK channel", done.error().message);
    }
    // Server and channel refer to each other, so the link takes a second step: the channel row
    // needs the server id, and only then can the server name the channel.
    if (auto done = conn.execute("UPDATE servers SET afk_channel_id = ? WHERE id = ?", afk_id, server_id); !done) {
      return http::failure("Failed to set AFK channel", done.error().message);
    }
    if (auto done =
            conn.execute("INSERT INTO memberships (user_id, server_id, position, joined_at) VALUES (?, ?, ?, ?)",
                         caller.user_id, server_id, *position, created_at);
        !done) {
      return http::failure("Failed to add membership", done.error().message);
    }
    // Position 0 keeps this role below the ones created later, since make_room_for_new_role in
    // roles.cpp starts at 1. It holds three permissions: viewing channels, sending messages and
    // creating invites.
    if (auto done =
            conn.execute("INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
                         "VALUES (?, ?, 'everyone', ?, 0, 1, ?)",
                         new_id(), server_id, db::VIEW_CHANNEL | db::SEND_MESSAGES | db::CREATE_INVITE, created_at);
        !done) {
      return http::failure("Failed to create default role", done.error().message);
    }
    // This first invite sets neither a use limit nor an expiry time.
    if (auto done = conn.execute(
            "INSERT INTO invites (id, server_id, code, creator_id, max_uses, uses, expires_at, created_at) "
            "VALUES (?, ?, ?, ?, NULL, 0, NULL, ?)",
            new_id(), server_id, invites::generate_invite_code(), caller.user_id, created_at);
        !done) {
      return http::failure("Failed to create initial invite", done.error().message);
    }
    if (auto done = tx->commit(); !done) return http::failure("Failed to commit server creation", done.error().message);
  }
  // The creator's connections follow the new server at once (its members' joins, its channels).
  membership_sync::send_sync_warning(
      state, caller.user_id,
      membership_sync::reconcile_user_subscriptions_fail_closed(state, caller.user_id, "create_server"));

  // Put together from the values just written, without reading the row back. The timeout "5" and
  // the final false are not part of the insert, so they must agree with the column defaults.
  const model::Server server{server_id, body->name, caller.user_id, icon,          std::nullopt, created,
                             afk_id,    "5",        std::nullopt,    false};
  return http::json_response(201, server);
}

// Works in four steps: check all fields, store a new icon, write the row, then remove whichever
// image is no longer named. A field missing from the body stays unchanged.
http::Response update_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::UpdateServerRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  // Every field is checked before anything is written, so a refused update changes nothing.
  if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::MANAGE_SERVER); !allowed) {
    return http::refusal_response(allowed.error());
  }
  // Checked on the raw text before prepare_icon, so an oversized icon is never decoded.
  if (body->icon.has_value() && body->icon.value().size() > kMaxIconBytes) {
    return http::json_error(413, "Icon data too large (max 512KB)");
  }
  ServerChanges changes;
  if (body->name) {
    if (auto valid = validation::validate_name(*body->name, "Server name"); !valid) return http::refusal_response(valid.error());
    changes.name = *body->name;
  }
  // Only prepared at this point; it is stored further down, once the remaining fields have passed
  // their checks.
  std::optional<PreparedIcon> icon;
  if (body->icon.has_value()) {
    auto prepared = prepare_icon(state, body->icon.value());
    if (!prepared) return std::move(prepared.error());
    icon = std::move(*prepared);
  }
  if (body->afk_timeout) {
    if (!is_afk_timeout(*body->afk_timeout)) {
      return http::json_error(400, "afk_timeout must be one of: off, 5, 10, 15, never");
    }
    changes.afk_timeout = *body->afk_timeout;
  }
  // Null and an empty text both clear the channel. Anything else must be a text channel of this
  // very server; a voice channel or one from another server counts 0 and is refused.
  if (body->patch_notes_channel_id.given()) {
    const auto& channel = body->patch_notes_channel_id.new_value();
    if (channel && !channel->empty()) {
      auto count = pool.query_one<std::int64_t>(
          "SELECT COUNT(*) FROM channels WHERE id = ? AND server_id = ? AND channel_type = 'text'", *channel,
          server_id);
      if (!count) return http::database_error(count.error().message);
      if (*count == 0) return http::json_error(400, "Channel does not belong to this server");
      changes.patch_notes_channel_id = channel;
    } else {
      changes.patch_notes_channel_id = std::optional<std::string>{};
    }
  }
  // This switch asks for more than the rest of the request: MANAGE_SERVER was enough to get here,
  // but events also need ADMINISTRATOR. Without it the whole update is refused, not just this
  // field.
  if (body->events_enabled) {
    if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::ADMINISTRATOR); !allowed) {
      return http::refusal_response(allowed.error());
    }
    changes.events_enabled = *body->events_enabled;
  }

  // Has to be read before the write, since afterwards the row no longer tells which image it
  // named. It is fetched only when the icon is being replaced or cleared.
  std::optional<std::string> previous_icon;
  if (icon || body->icon.is_null()) {
    auto previous = pool.query_optional<std::optional<std::string>>("SELECT icon FROM servers WHERE id = ?", server_id);
    if (!previous) return http::database_error(previous.error().message);
    // Two levels: the outer optional says whether the row exists, the inner one whether it has an
    // icon. Either being empty leaves previous_icon unset.
    if (*previous) previous_icon = **previous;
  }
  if (icon) {
    auto stored = store_icon(state, server_id, std::move(*icon));
    if (!stored) return std::move(stored.error());
    // Set only after the image is stored, so the row cannot come to name an image whose upload
    // failed.
    changes.icon = std::optional<std::string>(std::move(*stored));
  } else if (body->icon.is_null()) {
    changes.icon = std::optional<std::string>{};
  }
  if (auto failed = write_server_changes(pool, server_id, changes, state.clock.wall())) {
    // The row still names the previous icon; a new image would be named by nothing.
    if (changes.icon && *changes.icon) delete_replaced_icon(state, server_id, *changes.icon, previous_icon);
    return std::move(*failed);
  }
  // On success the old image goes, and only now that the commit has made the row name the new icon
  // or none. A failed update above swaps the roles and removes the new image instead.
  if (changes.icon) delete_replaced_icon(state, server_id, previous_icon, *changes.icon);

  // Read back because the request covers just some fields, and because linking an AFK channel may
  // have set a column the caller never sent. The encryption key is dropped from this copy before
  // it is broadcast and returned.
  auto server = db::find_server(pool, server_id);
  if (!server) return http::database_error(server.error().message);
  if (!*server) return http::database_error("row not found");
  (*server)->encryption_key.reset();
  // A linked AFK channel may be new: the members' channel lists first, then the settings.
  if (changes.afk_timeout) ws::sync_connected_server_members(state, server_id);
  state.broker->broadcast_to_server(server_id, model::WsServerMessage{model::ws_server::ServerUpdated{**server}});
  return http::json_response(200, **server);
}

// Reserved for the owner; no permission replaces ownership here. Files and notifications wait
// until the rows are gone, so a failed deletion neither tells anyone nor loses an attachment.
http::Response delete_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);

  auto owner = member_access::server_owner(*state.db, server_id);
  if (!owner) return std::move(owner.error());
  if (*owner != caller.user_id) return http::json_error(403, "Only the server owner can delete this server");

  auto deleted = delete_server_rows(*state.db, server_id);
  if (!deleted) return std::move(deleted.error());

  // The memberships no longer exist, so the recipients come from the list saved during the
  // deletion. Each former member is told about his own removal, and then his subscriptions are
  // brought in line with the servers he has left.
  for (const auto& member_id : deleted->member_ids) {
    state.broker->send_to_user(member_id,
                               model::WsServerMessage{model::ws_server::MemberKicked{server_id, member_id}});
    membership_sync::send_sync_warning(
        state, member_id, membership_sync::reconcile_user_subscriptions_fail_closed(state, member_id, "delete_server"));
  }
  // Comes after the commit: had the files gone first and the transaction failed, the surviving
  // rows would name missing files. The list holds soundboard clips as well as channel attachments.
  messaging::remove_stored_attachments(state, deleted->attachment_ids);
  return http::empty(204);
}

namespace {

// Only the listing is marked for the I/O thread; the handlers that write or store images keep the
// default of http::Route.
const http::Route rows[] = {
    {.route = model::route("servers.list"), .signed_in = &list_servers, .runs = http::Runs::io_thread},
    {.route = model::route("servers.create"), .signed_in = &create_server},
    {.route = model::route("servers.reorder"), .signed_in = &reorder_servers},
    {.route = model::route("servers.update"), .signed_in = &update_server},
    {.route = model::route("servers.delete"), .signed_in = &delete_server},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::servers
