#pragma once

// Files of the uploads folder that nothing names any more, as a crash or a failed step leaves them:
// the temporary file of a write that never finished ("<name>.part-<random>"), the bytes of an
// attachment or soundboard clip whose row was never written, and an image file that no avatar,
// header image or server icon names. Only files of the server's own forms are looked at, and a
// file a row still names is never removed.
//
//   auto removed = db::remove_orphaned_files(pool, uploads_dir, written_before);
//
// Only files last written before `written_before` go: a write in progress, or bytes whose row is
// about to be written, are newer than that. At start-up, before anything is uploaded, the start
// instant serves; later the start or a grace period back, whichever is later.
//
// With object storage the same holds for the objects this deployment wrote, and only those: the keys
// it noted before writing them (db::WrittenObjects), never a listing of the bucket. An object that
// another deployment sharing the bucket wrote, or that a version before the notes wrote, is never
// removed:
//
//   auto removed = db::remove_orphaned_objects(pool, *storage, written_before);
//
// Keys are read a page at a time; a deleted object's key is forgotten, one whose deletion fails
// stays for the next sweep, and a database failure ends the sweep with that failure. An image
// judged unnamed is looked up once more just before it is deleted.

#include <cstddef>
#include <filesystem>
#include <string>

#include "server/base/storage.hpp"
#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::db {

Result<std::size_t> remove_orphaned_files(Pool& pool, const std::string& uploads_dir,
                                          std::filesystem::file_time_type written_before);

// `page_keys` is the most noted keys read at once.
Result<std::size_t> remove_orphaned_objects(Pool& pool, const Storage& storage, Timestamp written_before,
                                            std::size_t page_keys = 1000);

}  // namespace tovik::db
