#pragma once

// Creation, migration and start-up repair of the database. There is no version table: every step is
// written so that running it on an up-to-date database changes nothing, and all steps run at every
// start, in the order of migration_steps().

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::db::schema {

// Why an image held as a data URL was not moved: `clear` when the value fails the checks an upload
// passes (no readable image, an unsupported type, too many pixels), so that the row loses it; else
// the store failed and the value stays for the next start.
struct ImageNotMoved {
  bool clear = false;
  std::string reason;
};

// Moves one image held as a data URL into object storage under `key`; gives the object's public URL.
using ImageUploader =
    std::function<std::expected<std::string, ImageNotMoved>(const std::string& key, const std::string& data_url)>;

// Creates or migrates the schema and repairs stored data. `upload_image` is empty when no object
// storage is configured. The token secret derives the key that seals direct-conversation keys.
// `now` stamps the rows a repair creates. Gives the database error of the first fatal step.
Result<void> init_db(Pool& pool, const ImageUploader& upload_image, std::string_view jwt_secret, Timestamp now);

// Runs one "ALTER TABLE ... ADD COLUMN ..." statement: true when the column was added, false when it
// exists already ("duplicate column name"); any other error is returned.
Result<bool> add_column(Pool& pool, std::string_view alter_statement);

enum class OnFailure {
  fatal,    // init_db stops and returns the error
  ignored,  // the error is dropped and the next step runs
};

struct Context;

struct Step {
  std::string_view name;
  OnFailure on_failure;
  Result<void> (*run)(Context&);
};

// Every step of init_db, in the order it runs them.
std::span<const Step> migration_steps();

}  // namespace tovik::db::schema
