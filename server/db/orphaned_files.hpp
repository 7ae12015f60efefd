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

#include <cstddef>
#include <filesystem>
#include <string>

#include "server/db/pool.hpp"

namespace tovik::db {

Result<std::size_t> remove_orphaned_files(Pool& pool, const std::string& uploads_dir,
                                          std::filesystem::file_time_type written_before);

}  // namespace tovik::db
