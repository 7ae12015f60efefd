#pragma once

// Moves the images that rows still hold inline, as data URLs (avatars, header images, server icons
// written before the uploads folder kept them), into the uploads folder at start-up:
//
//   db::move_inline_images(pool, PublicImages(nullptr, uploads_dir), now());
//
// Each image is decoded, judged by its bytes and written as a file one at a time, so memory holds
// one image however many rows there are; then every row is pointed at its address in one
// transaction. When the transaction fails, the files just written are removed and every row keeps
// its data URL, to be moved at the next start. A data URL that fails the checks an upload passes
// (no readable image, an unsupported type such as SVG, more pixels than an upload may have) is
// cleared in the same transaction, one line logged for each with the row and the reason.
// Prints "Moved N inline image(s) into the uploads folder" when it moved some.

#include "server/base/public_images.hpp"
#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::db {

struct InlineImagesMoved {
  std::size_t moved = 0;
  std::size_t cleared = 0;  // data URLs that failed the upload checks
};

Result<InlineImagesMoved> move_inline_images(Pool& pool, const PublicImages& images, Timestamp now);

}  // namespace tovik::db
