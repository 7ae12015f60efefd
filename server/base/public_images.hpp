#pragma once

// Public images (avatars, header images, server icons), wherever this server keeps them: in object
// storage when it is configured, under the store's public URL; otherwise as files of the uploads
// folder under "images/", whose address is "/api/v1/images/" and the key, served by this server
// (GET /api/v1/images/{folder}/{name}, cacheable for good since a name is never reused for other
// bytes). A row keeps the address, never the bytes.
//
//   const PublicImages images(state.storage.get(), state.uploads_dir);
//   auto address = images.store(images.new_key(ImageKind::avatar, user_id, unix_now), image);
//   if (auto key = images.replaceable_key(previous, ImageKind::avatar, user_id)) images.remove(*key);
//
// Keys: "avatars/<user>_<seconds>.jpg", "headers/<user>_<seconds>.jpg" in both places; server icons
// are "icons/<server>.jpg" in object storage (overwritten in place) and "icons/<server>_<seconds>.jpg"
// in the uploads folder. A local key names one file and nothing else: a folder of the three and a
// name of letters, digits and "-", an optional "_" and digits, and ".jpg".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "server/base/byte_source.hpp"
#include "server/base/refusal.hpp"
#include "server/base/storage.hpp"

namespace tovik {

using ImageKind = Storage::ImageKind;

inline constexpr std::string_view local_image_prefix = "/api/v1/images/";

class PublicImages {
 public:
  PublicImages(const Storage* storage, std::string uploads_dir)
      : storage_(storage), uploads_dir_(std::move(uploads_dir)) {}

  // The key of a new image of `owner_id`, changed at `unix_seconds`: a name no earlier image had
  // (image_key), so that an address served as unchanging never shows another picture.
  std::string new_key(ImageKind kind, std::string_view owner_id, std::int64_t unix_seconds) const;

  // Stores the image and gives the address its row keeps; the store's or the file system's failure
  // text otherwise, which is for the log (it may name internal addresses or paths).
  std::expected<std::string, std::string> store(std::string_view key, const PublicImageData& image) const;
  // The refusal for a failed `store`: 502 "Image storage is unavailable" with object storage, 500
  // "Failed to save image" without; the failure text is logged once at the caller's place.
  Refusal store_refusal(std::string_view failure_text,
                        std::source_location where = std::source_location::current()) const;

  // The key of an address of this server's images, in the form the row keeps. A local address is
  // also recognised with a scheme and host in front, as a client that resolved it sends it back.
  std::optional<std::string> key_of(std::string_view address) const;
  // The address a row keeps for that key.
  std::string address_of(std::string_view key) const;

  // The key of a stored address that this server issued for `owner_id`, which the image replacing
  // it may delete; nothing for any other text (another account's image, an outside address).
  std::optional<std::string> replaceable_key(std::string_view address, ImageKind kind,
                                             std::string_view owner_id) const;

  std::expected<void, std::string> remove(std::string_view key) const;

 private:
  const Storage* storage_;
  std::string uploads_dir_;
};

// An image text as a client sends it for an avatar, header image or server icon: a data URL is a
// new image, decoded and judged by `decode_sent_image`; any other text is kept (in the form the row
// keeps) only when it equals the value stored now or is the address of one of this server's images,
// and otherwise refused with the decoder's text ("Not a data URL"), so no outside address or
// made-up text ever becomes an image.
struct SentImage {
  std::optional<std::string> keep;        // the address to keep
  std::optional<PublicImageData> image;   // or the image to store
};
std::expected<SentImage, std::string> read_image_text(const PublicImages& images, std::string_view text,
                                                      const std::optional<std::string>& stored);

// The local files of public images.
namespace images {

// The folder of the image files: "<uploads>/images".
std::filesystem::path folder(const std::string& uploads_dir);
// The file of a local key; refused for any key not of the form above.
std::expected<std::filesystem::path, std::string> file_path(const std::string& uploads_dir, std::string_view key);
// The key of a folder and a file name, when the two are of the form above.
std::optional<std::string> key_of_file(std::string_view folder, std::string_view name);
// The file of a key, read as it is given, and the type its first bytes show ("" when none).
std::expected<std::unique_ptr<ByteSource>, std::string> open_file(const std::string& uploads_dir, std::string_view key);
std::string sniffed_type(const std::string& uploads_dir, std::string_view key);

}  // namespace images

}  // namespace tovik
