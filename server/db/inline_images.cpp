/*
 * Moves images stored as data URLs in table columns into files and points the rows at them.
 * write_files goes through each listed column, stores what decodes and collects the results in two
 * lists, moved and refused. Only when all columns are done does point_rows_at_files update the
 * rows in one transaction. If any step fails, the files stored so far are removed again and the
 * error is returned.
 */
#include "server/db/inline_images.hpp"

#include <chrono>
#include <fmt/core.h>
#include <string>
#include <vector>

#include "server/base/log.hpp"

namespace tovik::db {
namespace {

struct ImageColumn {
  std::string_view table;
  std::string_view column;
  ImageKind kind;
};

// Moved and Refused keep pointers to these elements, which last for the whole program. The names
// go straight into SQL text, so they must stay constants.
constexpr ImageColumn inline_columns[] = {
    {"users", "avatar", ImageKind::avatar},
    {"users", "header", ImageKind::header},
    {"servers", "icon", ImageKind::icon},
};

// The address is what the row will hold; the key is kept so that the file can be removed if the
// run fails.
struct Moved {
  const ImageColumn* column;
  std::string id;
  std::string address;
  std::string key;
};

// A data URL that fails the checks an upload passes, and why.
struct Refused {
  const ImageColumn* column;
  std::string id;
  std::string reason;
};

// Writes the files of one column's data URLs, reading one row at a time.
Result<void> write_files(Pool& pool, const PublicImages& images, const ImageColumn& column, std::int64_t seconds,
                         std::vector<Moved>& moved, std::vector<Refused>& refused) {
  auto ids = pool.query_all<std::string>(
      fmt::format("SELECT id FROM {} WHERE {} LIKE 'data:%'", column.table, column.column));
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    auto value = pool.query_optional<std::string>(
        fmt::format("SELECT {} FROM {} WHERE id = ?", column.column, column.table), id);
    if (!value) return std::unexpected(std::move(value.error()));
    // The row may have gone since the ids were listed.
    if (!*value) continue;
    auto image = decode_sent_image(**value);
    // An undecodable value is only noted and the run goes on, whereas a file that cannot be stored
    // ends it.
    if (!image) {
      refused.push_back(Refused{&column, id, std::move(image.error())});
      continue;
    }
    const std::string key = images.new_key(column.kind, id, seconds);
    auto address = images.store(key, *image);
    if (!address) return std::unexpected(Error{0, address.error()});
    moved.push_back(Moved{&column, id, std::move(*address), key});
  }
  return {};
}

// Sets the column of a row that still holds a data URL: to the image's address, or to NULL.
Result<void> replace_data_url(Connection& conn, const ImageColumn& column, const std::string& id,
                              const std::optional<std::string>& value) {
  // The LIKE condition is repeated here because the row may have changed since it was read: a
  // newer image is left as it is, and an update that matches no row still counts as success.
  auto written = conn.execute(fmt::format("UPDATE {} SET {} = ? WHERE id = ? AND {} LIKE 'data:%'", column.table,
                                          column.column, column.column),
                              value, id);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<void> point_rows_at_files(Pool& pool, const std::vector<Moved>& moved, const std::vector<Refused>& refused) {
  auto tx = begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Any failing update returns before the commit at the end, so the rows are changed together or
  // not at all.
  for (const Moved& item : moved) {
    if (auto done = replace_data_url(tx->conn(), *item.column, item.id, item.address); !done) return done;
  }
  for (const Refused& item : refused) {
    if (auto done = replace_data_url(tx->conn(), *item.column, item.id, std::nullopt); !done) return done;
  }
  return tx->commit();
}

}  // namespace

Result<InlineImagesMoved> move_inline_images(Pool& pool, const PublicImages& images, Timestamp now) {
  // Rounded down to whole seconds and taken once, so all keys of a run are made with the same
  // time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::vector<Moved> moved;
  std::vector<Refused> refused;
  Result<void> done;
  for (const ImageColumn& column : inline_columns) {
    done = write_files(pool, images, column, seconds, moved, refused);
    if (!done) break;
  }
  // Rows are changed only after every file is stored, so no row is given the address of a file
  // that has yet to be written.
  if (done) done = point_rows_at_files(pool, moved, refused);
  if (!done) {
    // `moved` also holds the files stored before a failure partway through a column. The outcome
    // of each removal is ignored so that the first error is the one reported.
    for (const Moved& item : moved) (void)images.remove(item.key);
    return std::unexpected(std::move(done.error()));
  }
  // Logged after the commit, so a run that failed does not report rows as cleared.
  for (const Refused& item : refused) {
    log::error("Cleared the inline {} of {} row {}: {}", item.column->column, item.column->table, item.id, item.reason);
  }
  const InlineImagesMoved result{moved.size(), refused.size()};
  if (result.moved > 0) log::info("Moved {} inline image(s) into the uploads folder", result.moved);
  return result;
}

}  // namespace tovik::db
