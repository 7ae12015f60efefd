/*
 * Turns a database URL into pool options, opens the pool, brings the schema up to date and empties
 * tables that describe live sessions. The options from parse_database_url feed connect, and the
 * pool it returns is what the other two functions work on. The tables must exist before the voice
 * and stream rows can be deleted, so initialize_schema comes before clear_stale_voice_states.
 * Failures in the first three steps come back as text ready to show, while the clean-up returns
 * nothing.
 */
#include "server/db/startup.hpp"

#include <string>

#include <fmt/core.h>

#include "server/base/log.hpp"
#include "server/base/storage.hpp"
#include "server/base/text.hpp"
#include "server/db/inline_images.hpp"
#include "server/db/schema.hpp"

namespace tovik::db {

namespace {

// Each known key sets its flags before the value is checked, so on an error the options are half
// changed and the caller must discard them. A repeated key overwrites the earlier one:
// "mode=ro&mode=rwc" ends with read_only false and create_if_missing true.
std::expected<void, std::string> apply_option(Options& options, std::string_view key,
                                              std::string_view value) {
  if (key == "mode") {
    options.read_only = value == "ro";
    options.create_if_missing = value == "rwc";
    options.memory = value == "memory";
    if (value == "ro" || value == "rw" || value == "rwc" || value == "memory") return {};
    return std::unexpected(fmt::format("unknown value \"{}\" for `mode`", value));
  }
  if (key == "cache") {
    options.shared_cache = value == "shared";
    if (value == "shared" || value == "private") return {};
    return std::unexpected(fmt::format("unknown value \"{}\" for `cache`", value));
  }
  return std::unexpected(fmt::format("unknown query parameter `{}`", key));
}

}  // namespace

std::expected<Options, std::string> parse_database_url(std::string_view url) {
  constexpr std::string_view kPrefix = "Invalid DATABASE_URL: ";
  constexpr std::string_view kScheme = "sqlite:";
  if (!url.starts_with(kScheme)) {
    return std::unexpected(fmt::format("{}expected a URL beginning with \"sqlite:\"", kPrefix));
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  Options options;
  // Decoding waits until the query is cut off, so an encoded "%3F" stays in the file name instead
  // of starting a query.
  auto path = text::percent_decode_strict(rest);
  if (!path) return std::unexpected(fmt::format("{}{}", kPrefix, path.error()));
  options.path = *path;
  if (options.path == ":memory:") options.memory = true;

  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = text::percent_decode_strict(pair.substr(0, eq));
    auto value = text::percent_decode_strict(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return std::unexpected(fmt::format("{}invalid percent-encoding", kPrefix));
    if (auto applied = apply_option(options, *key, *value); !applied) {
      return std::unexpected(fmt::format("{}{}", kPrefix, applied.error()));
    }
  }
  if (options.path.empty() && !options.memory) {
    return std::unexpected(fmt::format("{}no database file path", kPrefix));
  }
  options.foreign_keys = true;
  return options;
}

std::expected<std::shared_ptr<Pool>, std::string> connect(Options options) {
  auto pool = Pool::create(std::move(options));
  // Acquiring one connection here makes a failure to open the database surface at start-up rather
  // than at the first query.
  auto conn = pool->acquire();
  if (!conn) return std::unexpected("Failed to connect to database: " + conn.error().message);
  return pool;
}

std::expected<void, std::string> initialize_schema(Pool& pool, std::shared_ptr<Storage> storage,
                                                   std::string_view jwt_secret, Timestamp now,
                                                   const std::string& uploads_dir) {
  schema::ImageUploader upload_image;
  if (storage) {
    // The lambda holds its own shared_ptr, so the storage lives as long as any copy of the
    // uploader.
    upload_image = [storage](const std::string& key,
                             const std::string& data_url) -> std::expected<std::string, schema::ImageNotMoved> {
      auto image = decode_sent_image(data_url);
      if (!image) return std::unexpected(schema::ImageNotMoved{true, std::move(image.error())});
      auto url = storage->upload_image(key, image->bytes, image->content_type);
      if (!url) return std::unexpected(schema::ImageNotMoved{false, std::move(url.error())});
      return std::move(*url);
    };
  }
  auto done = schema::init_db(pool, upload_image, jwt_secret, now);
  if (!done) return std::unexpected("Failed to initialize database schema: " + done.error().message);
  // Without storage the uploader stayed empty, so inline images go to the uploads folder instead.
  // A failure here is only logged and start-up goes on.
  if (!storage) {
    if (auto moved = move_inline_images(pool, PublicImages(nullptr, uploads_dir), now); !moved) {
      log::error("Failed to move inline images into the uploads folder: {}", moved.error().message);
    }
  }
  return {};
}

// Deletes all rows whatever their age, so calling it while users are connected would wipe their
// live state too.
void clear_stale_voice_states(Pool& pool) {
  auto cleared = pool.execute("DELETE FROM voice_states");
  if (cleared && *cleared > 0) {
    log::info("Cleared {} stale voice state(s) from previous session", *cleared);
  }
  (void)pool.execute("DELETE FROM stream_states");
}

}  // namespace tovik::db
