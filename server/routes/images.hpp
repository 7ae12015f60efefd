#pragma once

// The public images this server keeps in its uploads folder when no object storage is configured
// (avatars, header images, server icons; see server/base/public_images.hpp), served as object
// storage serves its public images: to anyone who has the address, since records hand it out.
//
//   GET /images/{folder}/{name}   -> 200 the bytes, typed as they show ("image/png", ...), with
//                                    "cache-control: public, max-age=31536000, immutable",
//                                    "x-content-type-options: nosniff" and
//                                    "content-security-policy: sandbox"
//                                 -> 404 "Image not found" for a name not of the server's form,
//                                    no such file, or bytes that are no public image type
//
// A name is never given to other bytes (each change of an image gets a new one), so an answer may
// be cached for good.

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::images {

// GET /images/{folder}/{name}
http::Response serve_image(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::images
