/*
 * Serves a server's soundboard over HTTP: listing, uploading, editing, deleting and playing short
 * audio clips. A clip lives in two places under one id, a row in soundboard_sounds and its audio
 * in the configured storage or the uploads directory, and the handlers order their writes so that
 * a row is not left pointing at audio that was never stored. Uploading and changing need a manager
 * of the server, while listing and playing need only membership. Failures travel back as
 * ready-made responses through optional or expected results, so a handler returns the first
 * refusal it meets. Each successful change ends with a broadcast to the server's members.
 */
#include "server/routes/soundboard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "server/base/storage.hpp"
#include "server/base/text.hpp"
#include "server/base/validation.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/member_access.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::soundboard {
namespace {

constexpr db::Permissions manage_mask = db::MANAGE_SOUNDBOARD | db::MANAGE_SERVER;
// Tested with >= before an insert, so an upload is accepted at 23 clips and refused at 24.
constexpr std::int64_t max_sounds = 24;
// Tested with >, so a clip of exactly 1,048,576 bytes still passes.
constexpr std::size_t max_audio_bytes = 1'048'576;
constexpr std::size_t max_emoji_chars = 16;
constexpr std::int64_t max_duration_ms = 5000;
// Gains outside the range are pulled to its ends, not refused: 10 is stored as 8.0 and 0 as 0.1.
constexpr double min_norm_gain = 0.1, max_norm_gain = 8.0;
constexpr double max_volume = 2.0;
// The order here must match SoundRow, the type list in read_sounds and the binding in
// row_to_sound. Several neighbouring columns are strings, so a swap would compile and quietly mix
// up fields.
constexpr std::string_view sound_columns =
    "id, server_id, name, emoji, content_type, duration_ms, created_by, created_at, norm_gain, volume_gain";
constexpr std::string_view full_text = "This server has reached the maximum number of soundboard sounds";

using SoundRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                            std::string, std::string, std::optional<double>, double>;

// A created_at that does not read becomes `now`.
model::SoundboardSound row_to_sound(SoundRow row, Timestamp now) {
  auto& [id, server_id, name, emoji, content_type, duration_ms, created_by, created_at, norm_gain, volume_gain] = row;
  return model::SoundboardSound{std::move(id),         std::move(server_id),  std::move(name),
                                std::move(emoji),      std::move(content_type), duration_ms,
                                std::move(created_by), parse_timestamp(created_at).value_or(now),
                                norm_gain,             volume_gain};
}

// The where text is spliced into the SQL, so it must be a constant of this code and hold exactly
// one placeholder; anything from a request goes in value, which is bound. It may carry an ORDER BY
// as well, as list_sounds does.
db::Result<std::vector<model::SoundboardSound>> read_sounds(db::Pool& pool, std::string_view where,
                                                            std::string_view value, Timestamp now) {
  auto rows = pool.query_all<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                             std::string, std::string, std::optional<double>, double>(
      "SELECT " + std::string(sound_columns) + " FROM soundboard_sounds WHERE " + std::string(where), value);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::SoundboardSound> sounds;
  for (auto& row : *rows) sounds.push_back(row_to_sound(std::move(row), now));
  return sounds;
}

// An engaged result is the refusal to send; nullopt means the caller may go on.
std::optional<http::Response> require_manager(db::Pool& pool, std::string_view user_id, std::string_view server_id) {
  if (auto allowed = db::require_permission(pool, user_id, server_id, manage_mask); !allowed)
    return http::refusal_response(allowed.error());
  return std::nullopt;
}

// The server of a clip; 404 "Sound not found".
std::expected<std::string, http::Response> sound_server(db::Pool& pool, std::string_view sound_id) {
  // Two layers to tell apart: the outer one fails on a database error, the inner one is empty when
  // no row has this id.
  auto server_id = pool.query_optional<std::string>("SELECT server_id FROM soundboard_sounds WHERE id = ?", sound_id);
  if (!server_id) return std::unexpected(http::database_error(server_id.error().message));
  if (!*server_id) return std::unexpected(http::json_error(404, "Sound not found"));
  return std::move(**server_id);
}

// The event carries only the server id, not the clip, so one event fits creation, edit and
// deletion. Call it after the write has succeeded.
void announce(const AppState& state, const std::string& server_id) {
  state.broker->broadcast_to_server(server_id, model::ws_server::SoundboardUpdated{server_id});
}

// Takes a connection instead of the pool so that insert_within_limit can count inside its own open
// transaction.
db::Result<std::int64_t> sound_count(db::Connection& conn, std::string_view server_id) {
  return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM soundboard_sounds WHERE server_id = ?", server_id);
}

// ---- the upload form ----

struct SoundForm {
  // A view that owns no bytes. The Reader it came from must stay alive until the audio is stored,
  // which is why create_sound keeps both in the same scope.
  std::optional<std::string_view> file;
  std::string name;
  std::string emoji;
  std::int64_t duration_ms = 0;
  // Stays empty when the field is missing or does not read as a number.
  std::optional<double> norm_gain;
};

// A signed decimal integer with nothing around it; 0 otherwise.
std::int64_t read_duration(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped by hand. The second
  // check stops "+-5" from then reading as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and overflow set ec, and trailing characters leave end short of the text, so "",
  // "12ab" and a 30-digit number all give 0. A negative number passes here and is raised to 0 in
  // create_sound.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Reads a gain and clamps it: "12" gives 8.0, and "inf" also ends at 8.0. NaN has to be turned
// away explicitly because clamp's comparisons are false for it and would let it through.
std::optional<double> read_gain(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return std::clamp(value, min_norm_gain, max_norm_gain);
}

// Walks the parts until next_part yields an empty one. Parts may come in any order, unknown names
// are skipped, and a repeated name overwrites the earlier value. Missing fields keep their
// defaults, so whether they are required is decided by create_sound.
std::expected<SoundForm, http::Response> read_form(http::multipart::Reader& parts) {
  SoundForm form;
  while (true) {
    auto head = parts.next_part();
    if (!head) return std::unexpected(http::json_error(400, "Failed to parse multipart data"));
    if (!*head) return form;
    const std::string& name = (*head)->name;
    if (name == "file") {
      auto bytes = parts.body();
      if (!bytes) return std::unexpected(http::json_error(400, "Failed to read file"));
      if (bytes->size() > max_audio_bytes) return std::unexpected(http::json_error(413, "Sound too large (max 1MB)"));
      form.file = *bytes;
    } else if (name == "name") {
      form.name = http::multipart::text_value(parts);
    } else if (name == "emoji") {
      form.emoji = http::multipart::text_value(parts);
    } else if (name == "duration_ms") {
      form.duration_ms = read_duration(http::multipart::text_value(parts));
    } else if (name == "norm_gain") {
      form.norm_gain = read_gain(http::multipart::text_value(parts));
    }
  }
}

// The first 16 characters, or 400 "An emoji is required" when they are blank.
std::expected<std::string, http::Response> cut_emoji(std::string_view text) {
  // The cut comes before the blank check, so 16 spaces followed by an emoji are refused. Trimming
  // serves the check only; the kept text retains its surrounding spaces.
  const std::string_view kept = text::first_chars(text, max_emoji_chars);
  if (text::trim_white_space(kept).empty()) return std::unexpected(http::json_error(400, "An emoji is required"));
  return std::string(kept);
}

// The audio type found in the bytes; browsers' WebM recordings are audio.
std::string audio_type(std::string_view bytes) {
  // The type comes from the content, not from what the client declared. Without the rename below,
  // create_sound would refuse a WebM recording, since it accepts only types starting with
  // "audio/".
  std::string type = sniff_media_type(bytes);
  if (type == "video/webm") type = "audio/webm";
  return type;
}

// The local file receives only the bytes; the content type needed for playback comes from the
// clip's row in both cases.
std::expected<void, std::string> store_audio(const AppState& state, std::string_view id, std::string_view bytes,
                                             std::string_view content_type) {
  if (state.storage) return state.storage->upload_attachment(id, bytes, content_type);
  return uploads::write_file(state.uploads_dir, id, bytes);
}

// Clips are stored under their id in the same way as attachments, so the attachment removal serves
// them too.
void delete_audio(const AppState& state, const std::string& id) { messaging::remove_stored_attachments(state, {id}); }

// Inserts the clip if the server still has room, counted under the same write lock.
std::optional<http::Response> insert_within_limit(db::Pool& pool, const model::SoundboardSound& sound) {
  // The write lock is taken before counting. With 23 clips stored, two simultaneous uploads cannot
  // both see 23 and both insert; the second one counts 24 and gets the 409.
  auto tx = db::begin_immediate(pool);
  if (!tx) return http::database_error(tx.error().message);
  auto count = sound_count(tx->conn(), sound.server_id);
  if (!count) return http::database_error(count.error().message);
  if (*count >= max_sounds) return http::json_error(409, full_text);
  // volume_gain is left out, so the column's default applies. create_sound answers with 1.0 for
  // it, and the two have to agree.
  auto inserted = tx->conn().execute(
      "INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, duration_ms, created_by, "
      "created_at, norm_gain) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      sound.id, sound.server_id, sound.name, sound.emoji, sound.content_type, sound.duration_ms, sound.created_by,
      format_stored_timestamp(sound.created_at), sound.norm_gain);
  if (!inserted) return http::database_error(inserted.error().message);
  if (auto committed = tx->commit(); !committed) return http::database_error(committed.error().message);
  return std::nullopt;
}

// ---- edits ----

struct SoundChanges {
  // An empty field means the column is left as it is.
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<double> volume;
  std::optional<double> norm_gain;

  // Decides in update_sound whether anything is written and announced.
  bool any() const { return name || emoji || volume || norm_gain; }
};

http::Response wrong_type(std::string_view key, std::string_view expected) {
  return http::plain_text(422, "Failed to deserialize the JSON body into the target type: " + std::string(key) +
                                   ": invalid type, expected " + std::string(expected));
}

// The edit's members, each checked before anything is written. Absent and null leave a column.
std::expected<SoundChanges, http::Response> read_changes(const boost::json::value& body) {
  const auto* object = body.if_object();
  if (!object) return std::unexpected(wrong_type("body", "a map"));
  // Folds absent and null into nullptr. A null therefore cannot clear a stored norm_gain.
  const auto member = [&](std::string_view key) -> const boost::json::value* {
    const auto* value = object->if_contains(key);
    return value && !value->is_null() ? value : nullptr;
  };
  SoundChanges changes;
  // All type checks run before any value check, so an empty name together with a text volume
  // reports the volume. They also guard the as_string and to_number calls below, which throw on
  // the wrong kind.
  for (std::string_view key : {"name", "emoji"}) {
    const auto* value = member(key);
    if (value && !value->is_string()) return std::unexpected(wrong_type(key, "a string"));
  }
  for (std::string_view key : {"volume", "norm_gain"}) {
    const auto* value = member(key);
    if (value && !value->is_number()) return std::unexpected(wrong_type(key, "f64"));
  }
  if (const auto* name = member("name")) {
    const std::string text(name->as_string());
    if (auto valid = validation::validate_name(text, "Sound name"); !valid)
      return std::unexpected(http::refusal_response(valid.error()));
    changes.name = text;
  }
  if (const auto* emoji = member("emoji")) {
    auto cut = cut_emoji(std::string_view(emoji->as_string()));
    if (!cut) return std::unexpected(std::move(cut.error()));
    changes.emoji = std::move(*cut);
  }
  // to_number also converts JSON integers, so 1 is as good as 1.0. Out-of-range values are
  // clamped: a volume of 3 becomes 2.0 and -1 becomes 0.0.
  if (const auto* volume = member("volume")) changes.volume = std::clamp(volume->to_number<double>(), 0.0, max_volume);
  if (const auto* gain = member("norm_gain"))
    changes.norm_gain = std::clamp(gain->to_number<double>(), min_norm_gain, max_norm_gain);
  return changes;
}

// Writes one column per statement inside a single transaction, so an edit of several fields lands
// whole or not at all. If the clip has vanished meanwhile, the updates match no row and still
// succeed; update_sound notices when it reads the clip back.
db::Result<void> write_changes(db::Pool& pool, std::string_view sound_id, const SoundChanges& changes) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The value binds to the first placeholder and the id to the second, so each statement must keep
  // that order.
  const auto write = [&](std::string_view sql, const auto& value) -> db::Result<void> {
    auto done = tx->conn().execute(sql, value, sound_id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  // Starts as success; after the first failure the remaining steps are skipped and the commit is
  // not reached.
  db::Result<void> written;
  if (written && changes.name) written = write("UPDATE soundboard_sounds SET name = ? WHERE id = ?", *changes.name);
  if (written && changes.emoji) written = write("UPDATE soundboard_sounds SET emoji = ? WHERE id = ?", *changes.emoji);
  if (written && changes.volume)
    written = write("UPDATE soundboard_sounds SET volume_gain = ? WHERE id = ?", *changes.volume);
  if (written && changes.norm_gain)
    written = write("UPDATE soundboard_sounds SET norm_gain = ? WHERE id = ?", *changes.norm_gain);
  if (!written) return written;
  return tx->commit();
}

}  // namespace

http::Response list_sounds(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  if (auto member = member_access::require_member(*state.db, caller.user_id, server_id); !member)
    return std::move(member.error());
  // Oldest clip first.
  auto sounds = read_sounds(*state.db, "server_id = ? ORDER BY created_at ASC", server_id, state.clock.wall());
  if (!sounds) return http::database_error(sounds.error().message);
  return http::json_response(200, *sounds);
}

http::Response create_sound(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto boundary = http::read_multipart_boundary(request);
  if (!boundary) return std::move(boundary.error());

  // Permission and room are settled before the body is read, so a refused caller does not cost a
  // full upload.
  if (auto refused = require_manager(*state.db, caller.user_id, server_id)) return std::move(*refused);
  {
    // The block gives the connection back before the upload is read. This count is only an early
    // answer; the binding one is made in insert_within_limit.
    auto conn = state.db->acquire();
    if (!conn) return http::database_error(conn.error().message);
    auto count = sound_count(*conn, server_id);
    if (!count) return http::database_error(count.error().message);
    if (*count >= max_sounds) return http::json_error(409, full_text);  // before the body is read
  }

  auto parts = http::read_multipart_body(request, *boundary);
  if (!parts) return std::move(parts.error());
  auto form = read_form(*parts);
  if (!form) return std::move(form.error());
  if (!form->file) return http::json_error(400, "No file provided");
  if (auto valid = validation::validate_name(form->name, "Sound name"); !valid)
    return http::refusal_response(valid.error());
  auto emoji = cut_emoji(form->emoji);
  if (!emoji) return std::move(emoji.error());
  const std::string content_type = audio_type(*form->file);
  if (!content_type.starts_with("audio/")) return http::json_error(400, "File must be an audio clip");

  // The fields are filled by position, so they must follow the struct's order. The client's
  // duration is clamped: 7200 becomes 5000 and -3 becomes 0.
  model::SoundboardSound sound{new_id(),
                               server_id,
                               form->name,
                               std::move(*emoji),
                               content_type,
                               std::clamp<std::int64_t>(form->duration_ms, 0, max_duration_ms),
                               caller.user_id,
                               state.clock.wall(),
                               form->norm_gain,
                               1.0};
  // Audio first, row second: a clip that members can see already has its sound. If the insert is
  // refused, the audio just stored is removed again.
  if (auto done = store_audio(state, sound.id, *form->file, sound.content_type); !done)
    return http::failure("Failed to save sound", done.error());
  if (auto refused = insert_within_limit(*state.db, sound)) {
    delete_audio(state, sound.id);
    return std::move(*refused);
  }
  announce(state, server_id);
  return http::json_response(201, sound);
}

http::Response update_sound(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& sound_id = request.param("sound_id");
  auto body = http::read_json_value(request);
  if (!body) return std::move(body.error());

  // The route names only the clip, so its server must be looked up before permission can be
  // checked. An unknown id thus gets 404 whoever asks.
  auto server_id = sound_server(*state.db, sound_id);
  if (!server_id) return std::move(server_id.error());
  if (auto refused = require_manager(*state.db, caller.user_id, *server_id)) return std::move(*refused);
  auto changes = read_changes(*body);
  if (!changes) return std::move(changes.error());
  // An edit with no fields, such as {}, writes and announces nothing but still answers 200 with
  // the current clip.
  if (changes->any()) {
    if (auto written = write_changes(*state.db, sound_id, *changes); !written) {
      return http::database_error(written.error().message);
    }
  }

  // Reads the row back so the answer shows what is stored, including untouched columns. An empty
  // result means the clip was deleted after the lookup above.
  auto sounds = read_sounds(*state.db, "id = ?", sound_id, state.clock.wall());
  if (!sounds) return http::database_error(sounds.error().message);
  if (sounds->empty()) return http::json_error(404, "Sound not found");
  if (changes->any()) announce(state, *server_id);
  return http::json_response(200, sounds->front());
}

http::Response delete_sound(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& sound_id = request.param("sound_id");
  auto server_id = sound_server(*state.db, sound_id);
  if (!server_id) return std::move(server_id.error());
  if (auto refused = require_manager(*state.db, caller.user_id, *server_id)) return std::move(*refused);

  // The row goes first: if this fails, the audio is still there and the clip keeps working.
  if (auto written = state.db->execute("DELETE FROM soundboard_sounds WHERE id = ?", sound_id); !written) {
    return http::database_error(written.error().message);
  }
  delete_audio(state, sound_id);
  announce(state, *server_id);
  return http::empty(204);
}

http::Response download_audio(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& sound_id = request.param("sound_id");
  // One query fetches both the server for the membership check and the type for the response
  // header.
  auto row = state.db->query_optional<std::string, std::string>(
      "SELECT server_id, content_type FROM soundboard_sounds WHERE id = ?", sound_id);
  if (!row) return http::database_error(row.error().message);
  if (!*row) return http::json_error(404, "Sound not found");
  const auto& [server_id, content_type] = **row;
  if (auto member = member_access::require_member(*state.db, caller.user_id, server_id); !member)
    return std::move(member.error());

  // Looks in the same two places store_audio writes to, under the clip's id.
  auto bytes = open_private_file(state.storage.get(), state.uploads_dir, sound_id);
  if (!bytes) return http::refusal_response(open_failure_refusal(bytes.error(), "Sound file not found"));
  http::Response audio;
  audio.headers.set("content-type", content_type);
  // Makes the browser keep to the stored type instead of guessing from the bytes.
  audio.headers.set("x-content-type-options", "nosniff");
  // 86400 seconds is one day. "private" keeps the clip out of shared caches, since only members
  // may hear it; a browser may go on playing its copy for that day even after a deletion.
  audio.headers.set("cache-control", "private, max-age=86400");
  audio.source = std::move(*bytes);
  return audio;
}

namespace {

constexpr std::size_t soundboard_body_limit = 2'097'152;

// Fields not named in a row keep the defaults of http::Route.
const http::Route rows[] = {
    {.route = model::route("soundboard.list"),
     .signed_in = &list_sounds, .body_limit = soundboard_body_limit, .runs = http::Runs::io_thread},
    {.route = model::route("soundboard.create"), .signed_in = &create_sound, .body_limit = soundboard_body_limit},
    {.route = model::route("soundboard.update"), .signed_in = &update_sound},
    {.route = model::route("soundboard.delete"), .signed_in = &delete_sound},
    {.route = model::route("soundboard.audio"), .signed_in = &download_audio},
};

}  // namespace

// The span points at the static table above, so it stays valid for the life of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::soundboard
