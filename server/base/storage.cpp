/*
 * Keeps uploaded bytes in an S3-compatible bucket or in a local uploads folder, and judges the
 * images that clients send as data URLs. Environment settings yield two handles on one bucket, one
 * for public images and one for private attachments, which differ only in their put headers. Puts
 * and deletions through either handle go through a pair of helpers that keep the record of written
 * keys in step. Attachments come back as a ByteSource, over ranged GETs or over a file descriptor,
 * and open_private_file tries the store before the folder. Sent images pass through base64
 * decoding, type sniffing and a size check, in that order.
 */
#include "server/base/storage.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>

#include "server/base/config.hpp"
#include "server/base/crypto.hpp"
#include "server/base/image_size.hpp"
#include "server/base/log.hpp"

namespace tovik {
namespace {

// Used only when S3_PUBLIC_URL is not set; the bucket name then becomes a subdomain of this host.
constexpr std::string_view default_public_host = "fly.storage.tigris.dev";
constexpr std::string_view storage_configured_line =
    "S3 storage configured — avatars/icons will be uploaded to object storage";
constexpr std::chrono::seconds storage_timeout{60};

// `name` wins when both variables are set; `fallback` is read only when the first gives nothing.
std::optional<std::string> first_set(const char* name, const char* fallback) {
  if (auto value = env_text(name)) return value;
  return env_text(fallback);
}

// Gives nothing when either credential is unset or the endpoint is refused; the reason for a
// refusal is dropped, since the caller only needs to know that there is no storage. The
// credentials are read again for each handle.
std::optional<s3::Bucket> make_bucket(const std::string& name, const std::string& region, const std::string& endpoint,
                                      const std::shared_ptr<const OutboundHttp>& http, const Clock& clock) {
  const auto key_id = env_text("AWS_ACCESS_KEY_ID");
  const auto secret = env_text("AWS_SECRET_ACCESS_KEY");
  if (!key_id || !secret) return std::nullopt;
  auto bucket = s3::Bucket::create(name, region, endpoint, {*key_id, *secret}, http, clock);
  if (!bucket) return std::nullopt;
  return std::move(*bucket);
}

// Stops with null at the first setting that is absent or unusable. Only the region has a default,
// "auto"; bucket name, endpoint and both credentials are required.
std::shared_ptr<Storage> storage_from_env(const Clock& clock, std::shared_ptr<WrittenKeys> written) {
  const auto bucket_name = first_set("BUCKET_NAME", "S3_BUCKET");
  if (!bucket_name) return nullptr;
  const auto endpoint = first_set("AWS_ENDPOINT_URL_S3", "S3_ENDPOINT");
  if (!endpoint) return nullptr;
  const std::string region = first_set("AWS_REGION", "S3_REGION").value_or("auto");

  // The bucket's endpoint is named by the operator, often on a private network: no outbound guard.
  OutboundHttp::Options options;
  options.timeout = storage_timeout;
  // A SigV4 signature covers the host and the path, so a signed request that followed a redirect
  // to another address would no longer match its signature.
  options.max_redirects = 0;
  options.guarded = false;
  auto http = OutboundHttp::build(options);
  if (!http) return nullptr;

  // Two handles are made for the same bucket because put headers belong to a handle: whatever is
  // added here goes with every later put through it. An image put must carry the public-read ACL
  // and an attachment put must not.
  auto public_bucket = make_bucket(*bucket_name, region, *endpoint, *http, clock);
  if (!public_bucket) return nullptr;
  public_bucket->add_put_header("x-amz-server-side-encryption", "AES256");
  public_bucket->add_put_header("x-amz-acl", "public-read");

  auto private_bucket = make_bucket(*bucket_name, region, *endpoint, *http, clock);
  if (!private_bucket) return nullptr;
  // No ACL header on this handle: adding "public-read" here would let anyone with the address read
  // attachments and clips.
  private_bucket->add_put_header("x-amz-server-side-encryption", "AES256");

  std::string public_url =
      env_text("S3_PUBLIC_URL").value_or("https://" + *bucket_name + "." + std::string(default_public_host));
  return std::make_shared<Storage>(std::move(public_url), std::move(*public_bucket), std::move(*private_bucket),
                                   std::move(written));
}

std::string attachment_key(std::string_view id) { return std::string(Storage::attachment_prefix) + std::string(id); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix><owner><stamp>.jpg", the form the server writes for an owner's own image change.
bool is_timestamped_key(std::string_view key, std::string_view prefix, std::string_view owner) {
  // For the prefix "avatars/" and the owner "u1", the key "avatars/u1_1700000000.jpg" shrinks to
  // "_1700000000", which is a stamp. The key "avatars/u12_1700000000.jpg" shrinks to
  // "2_1700000000" and fails, so an owner whose id merely begins another's does not match the
  // other's images.
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  if (!key.starts_with(owner) || !key.ends_with(".jpg")) return false;
  key.remove_prefix(owner.size());
  key.remove_suffix(4);
  return is_image_stamp(key);
}

// The gate of delete_image: a key under "attachments/" does not pass, so the image path cannot
// delete a private object. A new image folder must be added here as well as in image_folder.
bool is_image_key(std::string_view key) {
  return key.starts_with("avatars/") || key.starts_with("headers/") || key.starts_with("icons/");
}

// --- File-type sniffing: one libmagic handle per thread, since a handle is not thread-safe ---

class MagicHandle {
 public:
  // MAGIC_ERROR makes libmagic report system errors as errors instead of as text in the result.
  // The null path loads the default database; if that fails the handle is closed and stays null,
  // and media_type then answers "" for everything.
  MagicHandle() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR)) {
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  // A copy would close the same cookie a second time.
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;

  // The text libmagic returns belongs to the handle and is overwritten by its next call, so it is
  // copied into a string. Empty input is answered here, before libmagic can give its own type for
  // an empty file.
  std::string media_type(std::string_view bytes) const {
    if (cookie_ == nullptr || bytes.empty()) return "";
    const char* found = magic_buffer(cookie_, bytes.data(), bytes.size());
    return found == nullptr ? "" : found;
  }

 private:
  magic_t cookie_;
};

// Gives 16 hex digits, zero-padded, so 0x2a becomes "000000000000002a"; the buffer's 17th
// character is the terminator. Each thread has its own generator, so no lock is needed. The suffix
// only has to avoid clashes between temporary names, not be unguessable.
std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

}  // namespace

std::shared_ptr<Storage> Storage::from_env(const Clock& clock, std::shared_ptr<WrittenKeys> written) {
  auto storage = storage_from_env(clock, std::move(written));
  if (storage) log::info(storage_configured_line);
  return storage;
}

namespace {

// "https://cdn.example/" and "https://cdn.example" name the same base; addresses add the "/".
std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

Storage::Storage(std::string public_url, s3::Bucket public_bucket, s3::Bucket private_bucket,
                 std::shared_ptr<WrittenKeys> written)
    : public_url_(without_trailing_slashes(std::move(public_url))),
      public_bucket_(std::move(public_bucket)),
      private_bucket_(std::move(private_bucket)),
      written_(std::move(written)) {}

// The order matters: if the process dies between the two steps, a noted key without an object
// costs the sweep a useless deletion, while an object without a note would never be swept. A put
// that fails leaves its note in place for the same reason, as the object may have been stored
// after all.
std::expected<void, std::string> Storage::put(const s3::Bucket& bucket, std::string_view key, std::string_view bytes,
                                              std::string_view content_type) const {
  if (written_) {
    if (auto noted = written_->note(key); !noted) return std::unexpected("the key could not be noted: " + noted.error());
  }
  return bucket.put_object(key, bytes, content_type);
}

std::expected<void, std::string> Storage::remove(const s3::Bucket& bucket, std::string_view key) const {
  auto removed = bucket.delete_object(key);
  // A failed deletion may leave the object behind: the sweep tries again once no row names it. A
  // key still noted after its deletion only costs the sweep one more deletion of nothing.
  if (written_) (void)(removed ? written_->forget(key) : written_->note(key));
  // The caller learns the outcome of the deletion alone; a note that could not be changed is not
  // reported.
  return removed;
}

// The key is joined to the base exactly as given, which lets key_from_url recover it later by
// cutting off the base and one "/".
std::expected<std::string, std::string> Storage::upload_image(std::string_view key, std::string_view bytes,
                                                              std::string_view content_type) const {
  if (auto put_done = put(public_bucket_, key, bytes, content_type); !put_done)
    return std::unexpected("S3 upload failed: " + put_done.error());
  return public_url_ + "/" + std::string(key);
}

std::expected<void, std::string> Storage::delete_image(std::string_view key) const {
  if (!is_image_key(key)) return std::unexpected("S3 delete failed: not an image key: " + std::string(key));
  if (auto removed = remove(public_bucket_, key); !removed) return std::unexpected("S3 delete failed: " + removed.error());
  return {};
}

std::optional<std::string> Storage::key_from_url(std::string_view url) const {
  if (!url.starts_with(public_url_) || url.size() <= public_url_.size() || url[public_url_.size()] != '/')
    return std::nullopt;
  return std::string(url.substr(public_url_.size() + 1));
}

std::optional<std::string> Storage::replaceable_image_key(std::string_view stored_url, ImageKind kind,
                                                          std::string_view owner_id) const {
  auto key = key_from_url(stored_url);
  // An empty owner would match as a prefix of every key, so "avatars/_1700000000.jpg" would count
  // as that owner's image.
  if (!key || owner_id.empty()) return std::nullopt;
  bool issued = false;
  // Avatars and icons also have an unstamped name to recognise; headers have only the stamped one.
  // The folder must fit the kind, so an avatar URL passed as a header yields nothing.
  switch (kind) {
    case ImageKind::avatar:
      issued = *key == migrated_avatar_key(owner_id) || is_timestamped_key(*key, "avatars/", owner_id);
      break;
    case ImageKind::header: issued = is_timestamped_key(*key, "headers/", owner_id); break;
    case ImageKind::icon: issued = *key == icon_key(owner_id) || is_timestamped_key(*key, "icons/", owner_id); break;
  }
  if (!issued) return std::nullopt;
  return key;
}

std::expected<void, std::string> Storage::upload_attachment(std::string_view id, std::string_view bytes,
                                                            std::string_view content_type) const {
  if (auto put_done = put(private_bucket_, attachment_key(id), bytes, content_type); !put_done)
    return std::unexpected("S3 attachment upload failed: " + put_done.error());
  return {};
}

namespace {

// An object read in ranges, one piece held at a time.
class ObjectSource final : public ByteSource {
 public:
  // Holds its own bucket handle and key, not references to the Storage that opened it. `size` is
  // the one the store gave at opening and stays fixed while reading.
  ObjectSource(s3::Bucket bucket, std::string key, std::uint64_t size)
      : bucket_(std::move(bucket)), key_(std::move(key)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  // A read may have to wait for a whole ranged GET to the store.
  bool reads_wait() const override { return true; }

  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // The piece starts empty, so the first read fetches from offset 0. An object of 2,621,440
    // bytes comes in ranges of 1,048,576, 1,048,576 and 524,288 bytes; after the last, `next`
    // equals the size and the read returns 0 for the end.
    if (taken_ == piece_.size()) {
      const std::uint64_t next = given_ + piece_.size();
      if (next >= size_) return 0;
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - next, Storage::object_piece_bytes));
      auto piece = bucket_.get_range(key_, next, count);
      if (!piece) return std::unexpected("S3 attachment download failed: " + piece.error());
      // The count was cut to what the size leaves, so fewer bytes mean that the object is no
      // longer the one measured at opening, or that the answer was incomplete.
      if (piece->size() != count) return std::unexpected(std::string("S3 attachment download failed: short range"));
      // The position moves only once the new piece is complete, so a read after a failed one asks
      // for the same range again.
      given_ = next;
      piece_ = std::move(*piece);
      taken_ = 0;
    }
    // Gives at most the rest of the current piece: a read may return fewer bytes than `into` holds
    // well before the end.
    const std::size_t n = std::min(into.size(), piece_.size() - taken_);
    std::copy_n(piece_.data() + taken_, n, into.data());
    taken_ += n;
    return n;
  }

 private:
  s3::Bucket bucket_;
  std::string key_;
  std::uint64_t size_;
  std::uint64_t given_ = 0;  // object bytes before the piece held
  std::string piece_;
  std::size_t taken_ = 0;  // of the piece
};

}  // namespace

std::expected<std::unique_ptr<ByteSource>, OpenFailure> Storage::open_attachment(std::string_view id) const {
  const std::string key = attachment_key(id);
  auto size = private_bucket_.object_size(key);
  if (!size) {
    // Only the store's own word that the key is unknown counts as missing; a timeout or a refused
    // request must not look like a deleted file.
    const auto kind = size.error().no_such_key ? OpenFailure::Kind::missing : OpenFailure::Kind::store_failed;
    return std::unexpected(OpenFailure{kind, "S3 attachment download failed: " + size.error().description});
  }
  return std::make_unique<ObjectSource>(private_bucket_, key, *size);
}

std::expected<void, std::string> Storage::delete_attachment(std::string_view id) const {
  if (auto removed = remove(private_bucket_, attachment_key(id)); !removed)
    return std::unexpected("S3 attachment delete failed: " + removed.error());
  return {};
}

std::string image_folder(Storage::ImageKind kind) {
  switch (kind) {
    case Storage::ImageKind::avatar: return "avatars";
    case Storage::ImageKind::header: return "headers";
    case Storage::ImageKind::icon: return "icons";
  }
  // Each enumerator returns above; this serves only a value cast from outside the enum.
  return "avatars";
}

// An avatar of "u1" at 1700000000 is named like "avatars/u1_1700000000-0123456789abcdef.jpg". The
// random part separates two changes within one second. is_image_stamp must accept this form, or
// replaceable_image_key would no longer recognise new images and their old objects would not be
// offered for deletion.
std::string image_key(Storage::ImageKind kind, std::string_view owner_id, std::int64_t unix_seconds) {
  std::array<unsigned char, 8> unique{};
  crypto::random_bytes(unique);
  return image_folder(kind) + "/" + std::string(owner_id) + "_" + std::to_string(unix_seconds) + "-" +
         crypto::to_hex(unique) + ".jpg";
}

std::string migrated_avatar_key(std::string_view user_id) { return "avatars/" + std::string(user_id) + ".jpg"; }

// "_1700000000" passes as the older form; with a dash, exactly 16 lower-case hex digits must
// follow, so "_1700000000-" and "_1700000000-ABCDEF0123456789" fail. The seconds are only checked
// as digits, at least one and at most 20, and never converted to a number.
bool is_image_stamp(std::string_view stamp) {
  if (!stamp.starts_with('_')) return false;
  stamp.remove_prefix(1);
  const auto dash = stamp.find('-');
  const std::string_view seconds = stamp.substr(0, dash);
  if (seconds.size() > 20 || !all_digits(seconds)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view unique = stamp.substr(dash + 1);
  return unique.size() == 16 &&
         std::all_of(unique.begin(), unique.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string icon_key(std::string_view server_id) { return "icons/" + std::string(server_id) + ".jpg"; }

// Only hex digits, in either case, and dashes at offsets 8, 13, 18 and 23 pass. No "/" or "." can
// occur, so a path built from such an id names an entry directly in the uploads folder.
bool is_server_id_form(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

namespace uploads {

// The one place where an id becomes a path; writing, opening and removing by id all go through
// this check.
std::expected<std::filesystem::path, std::string> file_path(const std::string& uploads_dir, std::string_view id) {
  if (!is_server_id_form(id)) return std::unexpected(std::string("Invalid file id"));
  return std::filesystem::path(uploads_dir) / std::string(id);
}

namespace {

// Creates `path` with every byte of `bytes` on the disk before it returns, so that a row written
// after it never outlives the bytes it names, even when the machine goes down.
bool write_durably(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that already exists, so two writers never fill the same temporary file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write() may take only part of what it is offered, so the loop goes on from the bytes already
  // taken. An interrupted call is repeated; any other error, or no progress, leaves `written`
  // short, which counts as failure below.
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool synced = written == bytes.size() && ::fdatasync(fd) == 0;
  // close() comes first in the condition so that the descriptor is released even when the sync
  // failed; an error it reports also fails the write.
  return ::close(fd) == 0 && synced;
}

// Makes a rename within `folder` durable.
bool sync_folder(const std::filesystem::path& folder) {
  // A rename changes the folder, not the file, so the folder itself has to be synced for the new
  // name to survive a crash.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto temporary = path;
  // The suffix is appended to the full name, so the temporary file lies in the same folder and the
  // rename stays within one file system, where it replaces the target in one step.
  temporary += std::string(partial_marker) + random_suffix();
  if (!write_durably(temporary, bytes)) {
    // Cleaning up is best effort: the error worth reporting is that of the write.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("Failed to write file " + path.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("Failed to write file " + path.string() + ": " + ec.message());
  }
  // The rename has already happened here: a failure means that the new name may not survive a
  // crash, not that the file is absent.
  if (!sync_folder(path.parent_path())) return std::unexpected("Failed to write file " + path.string());
  return {};
}

namespace {

// A file read through its descriptor as it is given.
class FileSource final : public ByteSource {
 public:
  // Takes over the open descriptor and closes it on destruction; copying is ruled out because two
  // owners would close it twice.
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }

  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // Never asks beyond the size taken at opening, so bytes appended later are not given. `given_`
    // cannot pass `size_`, since each read is limited to the difference, and the subtraction
    // therefore does not wrap.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - given_));
    if (wanted == 0) return 0;
    for (;;) {
      const auto n = ::read(fd_, into.data(), wanted);
      if (n > 0) {
        given_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      // An end of file before the announced size means that the file was cut short after opening.
      // It is an error, since returning 0 would pass for a normal end.
      return std::unexpected(n == 0 ? std::string("file ended early") : std::string(std::strerror(errno)));
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t given_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<ByteSource>, std::string> open_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Failed to read file " + path.string());
  // Asks the descriptor, not the path, so type and size belong to the very file that will be read
  // even if the name is replaced meanwhile. A folder can be opened read-only too, hence the check
  // for a regular file.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected("Failed to read file " + path.string());
  }
  return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(info.st_size));
}

std::expected<void, std::string> write_file(const std::string& uploads_dir, std::string_view id,
                                            std::string_view bytes) {
  auto path = file_path(uploads_dir, id);
  if (!path) return std::unexpected(path.error());
  return write_whole_file(*path, bytes);
}

std::expected<std::unique_ptr<ByteSource>, std::string> open_file(const std::string& uploads_dir, std::string_view id) {
  auto path = file_path(uploads_dir, id);
  if (!path) return std::unexpected(path.error());
  return open_whole_file(*path);
}

std::expected<void, std::string> remove_file(const std::string& uploads_dir, std::string_view id) {
  auto path = file_path(uploads_dir, id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // For an absent file this call returns false and leaves `ec` clear, so only real errors are
  // reported.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected("Failed to delete file " + path->string() + ": " + ec.message());
  return {};
}

}  // namespace uploads

std::expected<std::unique_ptr<ByteSource>, OpenFailure> open_private_file(const Storage* storage,
                                                                         const std::string& uploads_dir,
                                                                         std::string_view id) {
  std::optional<OpenFailure> store_failure;
  if (storage) {
    auto object = storage->open_attachment(id);
    if (object) return std::move(*object);
    // The failure is kept, not returned: files stored before the bucket was configured are still
    // in the folder, so the disk gets its turn first.
    store_failure = std::move(object.error());
  }
  auto file = uploads::open_file(uploads_dir, id);
  if (file) return std::move(*file);
  // With the store failing for another reason, the object may well exist there. Its failure is
  // passed on, so that the caller does not report as missing what is only out of reach.
  if (store_failure && store_failure->kind != OpenFailure::Kind::missing) return std::unexpected(std::move(*store_failure));
  const auto path = uploads::file_path(uploads_dir, id);
  std::error_code ec;
  // Tells an absent file from one that could not be opened. A malformed id can name no file and
  // counts as absent; if the existence check itself fails, nothing is known and the disk is
  // blamed.
  const bool absent = !path || (!std::filesystem::exists(*path, ec) && !ec);
  return std::unexpected(OpenFailure{absent ? OpenFailure::Kind::missing : OpenFailure::Kind::disk_failed, file.error()});
}

// `where` is handed on so that the log names the route that asked, not this function. The disk
// case leaves the switch and takes the final return.
Refusal open_failure_refusal(const OpenFailure& failure, std::string_view missing_text, std::source_location where) {
  switch (failure.kind) {
    case OpenFailure::Kind::missing: return refusal(Refusal::Kind::not_found, std::string(missing_text));
    case OpenFailure::Kind::store_failed: return upstream_failure("File storage is unavailable", failure.text, where);
    case OpenFailure::Kind::disk_failed: break;
  }
  return tovik::failure("Failed to read file", failure.text, where);
}

std::string sniff_media_type(std::string_view bytes) {
  // The database is loaded at a thread's first call, which makes that call much slower than the
  // later ones.
  static thread_local const MagicHandle handle;
  return handle.media_type(bytes);
}

// An exact list: other image types, "image/svg+xml" for one, are refused even though libmagic
// knows them.
bool is_public_image_type(std::string_view type) {
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

bool has_data_scheme(std::string_view text) {
  constexpr std::string_view scheme = "data:";
  // Must come first: the comparison below reads five characters of `text` without checking its
  // length.
  if (text.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// "data:image/png;base64,AAEC" splits at the first comma into the header "image/png;base64" and
// the payload "AAEC"; without the 7 characters of ";base64" the header leaves "image/png", and the
// payload decodes to the bytes 0, 1, 2. Unlike the scheme, ";base64" is matched in lower case
// only.
std::expected<DataUrl, std::string> decode_data_url(std::string_view url) {
  if (!has_data_scheme(url)) return std::unexpected(std::string("Not a data URL"));
  const std::string_view rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("Invalid data URL: no comma separator"));
  const std::string_view header = rest.substr(0, comma);
  if (!header.ends_with(";base64")) return std::unexpected(std::string("Invalid data URL: not base64-encoded"));
  auto bytes = crypto::base64_decode(rest.substr(comma + 1));
  if (!bytes) return std::unexpected("Base64 decode failed: " + bytes.error());
  return DataUrl{std::move(*bytes), std::string(header.substr(0, header.size() - 7))};
}

std::expected<PublicImageData, std::string> decode_public_image_data_url(std::string_view url) {
  auto decoded = decode_data_url(url);
  if (!decoded) return std::unexpected(decoded.error());
  // The declared media type is ignored: a JPEG sent as "image/png" comes out as "image/jpeg", and
  // text labelled as an image is refused.
  std::string type = sniff_media_type(decoded->bytes);
  if (!is_public_image_type(type)) return std::unexpected(std::string("Unsupported image type"));
  return PublicImageData{std::move(decoded->bytes), std::move(type)};
}

// Dimensions are checked only on this path; decode_public_image_data_url alone accepts an image of
// any size. The size is read according to the sniffed type, so sniffing has to come first.
std::expected<PublicImageData, std::string> decode_sent_image(std::string_view url) {
  auto image = decode_public_image_data_url(url);
  if (!image) return image;
  const auto size = image_size(image->bytes, image->content_type);
  if (!size) return std::unexpected(std::string("Unsupported image type"));
  if (!within_image_bounds(*size)) return std::unexpected(std::string(image_too_large));
  return image;
}

// Writes the form that decode_data_url reads, with the type found in the bytes, which may differ
// from the one the sender declared.
std::string PublicImageData::to_data_url() const {
  return "data:" + content_type + ";base64," + crypto::base64_encode(bytes);
}

}  // namespace tovik
