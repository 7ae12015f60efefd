#pragma once

// The database steps of server start-up. Each failure comes back as the complete fatal message:
// the fixed text, ": " and the underlying error.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik {
class Storage;
}

namespace tovik::db {

// "sqlite:" followed by a file path (percent-encoded characters allowed) and optional query options:
// mode=ro|rw|rwc|memory, cache=shared|private. Foreign keys are switched on.
// Failure: "Invalid DATABASE_URL: ...".
std::expected<Options, std::string> parse_database_url(std::string_view url);

// Creates the pool and takes one connection from it to prove the database opens.
// Failure: "Failed to connect to database: ...".
std::expected<std::shared_ptr<Pool>, std::string> connect(Options options);

// Creates or migrates the schema and repairs stored data (schema::init_db). Images held as data
// URLs move into object storage when `storage` is given, else into the uploads folder
// (move_inline_images; its failure is logged and the start goes on); `now` stamps the rows a repair
// creates and the images moved.
// Failure: "Failed to initialize database schema: ...".
std::expected<void, std::string> initialize_schema(Pool& pool, std::shared_ptr<Storage> storage,
                                                   std::string_view jwt_secret, Timestamp now,
                                                   const std::string& uploads_dir);

// Voice and stream states never survive a restart. Prints "Cleared N stale voice state(s) from
// previous session" when there were some; failures are ignored.
void clear_stale_voice_states(Pool& pool);

}  // namespace tovik::db
