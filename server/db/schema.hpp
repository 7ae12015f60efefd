#pragma once

// Creation, migration and start-up repair of the database. There is no version table: every step is
// written so that running it on an up-to-date database changes nothing, and all steps run at every
// start, in the order of migration_steps().

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::db::schema {

// Moves one image held as a data URL into object storage under `key`; gives the object's public URL,
// or nothing to leave the stored value unchanged.
using ImageUploader =
    std::function<std::optional<std::string>(const std::string& key, const std::string& data_url)>;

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
