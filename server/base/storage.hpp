#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "server/base/byte_source.hpp"
#include "server/base/clock.hpp"
#include "server/base/crypto.hpp"
#include "server/base/refusal.hpp"
#include "server/base/s3_client.hpp"

namespace tovik {

// Why stored bytes could not be opened: nothing is stored under the name (the store said so, or
// the file is absent), the object store failed, or the disk did; `text` is for the log, never for
// a client.
struct OpenFailure {
  enum class Kind : std::uint8_t { missing, store_failed, disk_failed };
  Kind kind = Kind::store_failed;
  std::string text;
};

// The refusal a route answers for it: not found with `missing_text`; 502 "File storage is
// unavailable" for the store and 500 "Failed to read file" for the disk, each logging `text` once
// at the caller's place.
Refusal open_failure_refusal(const OpenFailure& failure, std::string_view missing_text,
                             std::source_location where = std::source_location::current());

// The keys a deployment wrote to its bucket, noted before each write and forgotten once the
// object is deleted. The orphan sweep judges only keys noted here, so nothing it did not write
// (another deployment's objects in a shared bucket, or objects of a version that noted nothing) is
// ever removed. The database implements it (db::WrittenObjects).
class WrittenKeys {
 public:
  virtual ~WrittenKeys() = default;
  virtual std::expected<void, std::string> note(std::string_view key) = 0;
  virtual std::expected<void, std::string> forget(std::string_view key) = 0;
};

// Uploaded bytes in one S3-compatible bucket: public images (avatars, header images, server icons)
// under a public URL, and private files (attachments, soundboard clips) that only the server reads.
// Read-only after start-up; failures come back as texts for the caller to answer. With `written`,
// every put notes its key first (a put whose key cannot be noted is not made) and every deletion
// forgets it; a deletion that fails notes it again, for the sweep to retry.
class Storage {
 public:
  static constexpr std::size_t object_piece_bytes = 1024 * 1024;

  enum class ImageKind : std::uint8_t { avatar, header, icon };

  // Where the keys of attachment and clip objects begin ("attachments/<id>").
  static constexpr std::string_view attachment_prefix = "attachments/";

  // Built from BUCKET_NAME/S3_BUCKET, AWS_ENDPOINT_URL_S3/S3_ENDPOINT, AWS_REGION/S3_REGION,
  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and S3_PUBLIC_URL (trailing "/" dropped, since an
  // image's address is the base, "/" and its key); null when the settings are incomplete.
  // When configured it prints "S3 storage configured — avatars/icons will be uploaded to object storage".
  // Requests are signed at the time `clock` gives.
  static std::shared_ptr<Storage> from_env(const Clock& clock = {}, std::shared_ptr<WrittenKeys> written = nullptr);

  Storage(std::string public_url, s3::Bucket public_bucket, s3::Bucket private_bucket,
          std::shared_ptr<WrittenKeys> written = nullptr);

  // Puts a public-read image and returns its public URL.
  std::expected<std::string, std::string> upload_image(std::string_view key, std::string_view bytes,
                                                       std::string_view content_type) const;
  // Deletes an image key; keys outside the image folders are refused.
  std::expected<void, std::string> delete_image(std::string_view key) const;
  // The key of a URL under `public_url` followed by "/".
  std::optional<std::string> key_from_url(std::string_view url) const;
  // The key of a previously stored image URL that this server issued for `owner_id` and that may be
  // deleted when the image is replaced; nothing for any other URL.
  std::optional<std::string> replaceable_image_key(std::string_view stored_url, ImageKind kind,
                                                   std::string_view owner_id) const;

  std::expected<void, std::string> upload_attachment(std::string_view id, std::string_view bytes,
                                                     std::string_view content_type) const;
  // The private object of an attachment or clip, read in ranges of `object_piece_bytes` as it is
  // given; its size is asked first, so a missing object fails here (as missing).
  std::expected<std::unique_ptr<ByteSource>, OpenFailure> open_attachment(std::string_view id) const;
  std::expected<void, std::string> delete_attachment(std::string_view id) const;

  const std::string& public_url() const { return public_url_; }

 private:
  // A put or delete through `bucket` that notes or forgets its key.
  std::expected<void, std::string> put(const s3::Bucket& bucket, std::string_view key, std::string_view bytes,
                                       std::string_view content_type) const;
  std::expected<void, std::string> remove(const s3::Bucket& bucket, std::string_view key) const;

  std::string public_url_;
  s3::Bucket public_bucket_;
  s3::Bucket private_bucket_;
  std::shared_ptr<WrittenKeys> written_;
};

// Object keys of public images. An image is served as unchanging for a year, so every stored one
// gets a name no earlier one had: "<folder>/<owner>_<unix seconds>-<16 random hex digits>.jpg".
// Earlier versions wrote "<folder>/<owner>_<unix seconds>.jpg", their migration "avatars/<owner>.jpg"
// and the store's icon "icons/<owner>.jpg"; those names are still read.
std::string image_folder(Storage::ImageKind kind);
std::string image_key(Storage::ImageKind kind, std::string_view owner_id, std::int64_t unix_seconds);
std::string migrated_avatar_key(std::string_view user_id);
std::string icon_key(std::string_view server_id);
// What follows "<owner>" in a stamped name, ".jpg" excluded: "_<digits>", or that and "-" with 16
// lower-case hex digits.
bool is_image_stamp(std::string_view stamp);

// Whether `id` has the 36-character form of a server-made id (8-4-4-4-12 hexadecimal digits).
bool is_server_id_form(std::string_view id);

// Files in the uploads folder, one per attachment or clip, named by its id. Ids not in the
// 36-character form are refused before the file system is touched.
namespace uploads {

// Marks the temporary name a file is written under before it is renamed into place:
// "<name>.part-<random>". Such a file holds no acknowledged upload.
inline constexpr std::string_view partial_marker = ".part-";

std::expected<std::filesystem::path, std::string> file_path(const std::string& uploads_dir, std::string_view id);
// Writes the whole file through a temporary name in its folder, then renames it into place, so a
// reader never sees half of it and a crash leaves at most a temporary file behind. The bytes and
// the name are on the disk when it returns, before any row can name the file.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// A regular file, read as it is given.
std::expected<std::unique_ptr<ByteSource>, std::string> open_whole_file(const std::filesystem::path& path);
// The same for the file of an attachment or clip id.
std::expected<void, std::string> write_file(const std::string& uploads_dir, std::string_view id, std::string_view bytes);
std::expected<std::unique_ptr<ByteSource>, std::string> open_file(const std::string& uploads_dir, std::string_view id);
// Removing a file that does not exist succeeds.
std::expected<void, std::string> remove_file(const std::string& uploads_dir, std::string_view id);

}  // namespace uploads

// The stored bytes of an attachment or soundboard clip: the private object when object storage has
// it, else (and after any failure of the store) the uploads-folder file, as kept before object
// storage was configured. When neither opens: missing only when the store said it has no such
// object (or there is no store) and the file is absent; else the store's failure, or the disk's.
std::expected<std::unique_ptr<ByteSource>, OpenFailure> open_private_file(const Storage* storage,
                                                                         const std::string& uploads_dir,
                                                                         std::string_view id);

// A data URL's payload and its declared media type (possibly empty).
struct DataUrl {
  std::string bytes;
  std::string media_type;
};

// An image whose type was found in its bytes: "image/png", "image/gif", "image/jpeg" or "image/webp".
struct PublicImageData {
  std::string bytes;
  std::string content_type;

  std::string to_data_url() const;
};

// Whether the text begins with the scheme "data:", in any letter case as URL schemes are.
bool has_data_scheme(std::string_view text);

// The scheme "data:" is matched in any letter case. Errors: "Not a data URL", "Invalid data URL: no
// comma separator", "Invalid data URL: not base64-encoded", "Base64 decode failed: <detail>", and
// for the image form "Unsupported image type".
std::expected<DataUrl, std::string> decode_data_url(std::string_view url);
std::expected<PublicImageData, std::string> decode_public_image_data_url(std::string_view url);

// A data URL a client sends as a new image: decoded and judged as above, then refused with
// "Image dimensions exceed 4096x4096 pixels" when its headers give a larger size (and with
// "Unsupported image type" when they cannot be read). The pixels are never decoded.
std::expected<PublicImageData, std::string> decode_sent_image(std::string_view url);

// Whether a sniffed type is one of the four public image types.
bool is_public_image_type(std::string_view type);

// The media type libmagic finds in the bytes ("image/png"), "" when it cannot tell.
std::string sniff_media_type(std::string_view bytes);

}  // namespace tovik
