/*
 * Serves stored public images by folder and name, giving the same 404 for each way a look-up can
 * fail, so the answer doesn't show whether a file exists.
 */
#include "server/routes/images.hpp"

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"

namespace tovik::routes::images {

http::Response serve_image(const AppState& state, http::Request& request) {
  const auto not_found = [] { return http::json_error(404, "Image not found"); };
  const auto key = tovik::images::key_of_file(request.param("folder"), request.param("name"));
  if (!key) return not_found();
  // The type comes from the stored file, not from the requested name, and is checked before
  // opening; the same value becomes the content type, which "nosniff" tells browsers to keep to.
  const std::string type = tovik::images::sniffed_type(state.uploads_dir, *key);
  if (!is_public_image_type(type)) return not_found();
  auto file = tovik::images::open_file(state.uploads_dir, *key);
  if (!file) return not_found();

  // Sent a piece at a time by the transport, as attachments are.
  http::Response image{200, {}, {}};
  image.source = std::move(*file);
  image.headers.set("content-type", type);
  image.headers.set("cache-control", "public, max-age=31536000, immutable");
  image.headers.set("x-content-type-options", "nosniff");
  image.headers.set("content-security-policy", "sandbox");
  return image;
}

namespace {

const http::Route rows[] = {
    {.route = model::route("images.get"), .open = &serve_image},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::images
