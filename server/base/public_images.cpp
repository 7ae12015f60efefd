/*
 * Stores, recognises and deletes public images, handing the work to object storage when storage_
 * is set and otherwise using files below the uploads folder. Addresses and keys convert both ways
 * through key_of and address_of. Local file access goes through images::file_path, which accepts a
 * key only after is_local_key has checked its folder and name. read_image_text settles whether a
 * sent text keeps an address or carries a new image, before anything is stored.
 */
#include "server/base/public_images.hpp"

#include <algorithm>
#include <array>

namespace tovik {
namespace {

constexpr std::array<std::string_view, 3> image_folders = {"avatars", "headers", "icons"};

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "<owner>.jpg" or "<owner><stamp>.jpg" (is_image_stamp), the owner of letters, digits and "-".
bool is_image_name(std::string_view name) {
  if (!name.ends_with(".jpg")) return false;
  name.remove_suffix(4);
  const auto underscore = name.find('_');
  // Without a "_" the position is npos and the whole name is the owner. "u1_1700.jpg" gives the
  // owner "u1" and passes "_1700", underscore included, to is_image_stamp.
  const std::string_view owner = name.substr(0, underscore);
  // The owner has 1 to 64 characters, and neither "." nor "/" is among those allowed, so it cannot
  // name a parent folder.
  if (owner.empty() || owner.size() > 64 || !std::all_of(owner.begin(), owner.end(), is_name_character)) return false;
  return underscore == std::string_view::npos || is_image_stamp(name.substr(underscore));
}

bool is_local_key(std::string_view key) {
  const auto slash = key.find('/');
  return slash != std::string_view::npos && images::key_of_file(key.substr(0, slash), key.substr(slash + 1));
}

// The key of a local address: "/api/v1/images/<key>", also after "http(s)://<host>".
std::optional<std::string> local_key_of(std::string_view address) {
  // Whichever host stands in front is cut off up to the first "/" after it; only the path decides,
  // and address_of later builds the address without a host.
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (!address.starts_with(scheme)) continue;
    const auto path = address.find('/', scheme.size());
    if (path == std::string_view::npos) return std::nullopt;
    address.remove_prefix(path);
    break;
  }
  if (!address.starts_with(local_image_prefix)) return std::nullopt;
  const std::string_view key = address.substr(local_image_prefix.size());
  if (!is_local_key(key)) return std::nullopt;
  return std::string(key);
}

}  // namespace

std::string PublicImages::new_key(ImageKind kind, std::string_view owner_id, std::int64_t unix_seconds) const {
  return image_key(kind, owner_id, unix_seconds);
}

std::expected<std::string, std::string> PublicImages::store(std::string_view key, const PublicImageData& image) const {
  if (storage_ != nullptr) return storage_->upload_image(key, image.bytes, image.content_type);
  auto path = images::file_path(uploads_dir_, key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Makes the image folder on first use; one that already exists sets no error.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to store image: " + ec.message());
  if (auto written = uploads::write_whole_file(*path, image.bytes); !written) {
    return std::unexpected("Failed to store image: " + written.error());
  }
  return address_of(key);
}

Refusal PublicImages::store_refusal(std::string_view failure_text, std::source_location where) const {
  // Passing where on keeps the log at the caller's place; the default argument would name this
  // method instead.
  if (storage_ != nullptr) return upstream_failure("Image storage is unavailable", failure_text, where);
  return failure("Failed to save image", failure_text, where);
}

std::optional<std::string> PublicImages::key_of(std::string_view address) const {
  if (storage_ != nullptr) return storage_->key_from_url(address);
  return local_key_of(address);
}

std::string PublicImages::address_of(std::string_view key) const {
  if (storage_ != nullptr) return storage_->public_url() + "/" + std::string(key);
  return std::string(local_image_prefix) + std::string(key);
}

std::optional<std::string> PublicImages::replaceable_key(std::string_view address, ImageKind kind,
                                                         std::string_view owner_id) const {
  if (storage_ != nullptr) return storage_->replaceable_image_key(address, kind, owner_id);
  auto key = local_key_of(address);
  if (!key || owner_id.empty()) return std::nullopt;
  const std::string own = image_folder(kind) + "/" + std::string(owner_id);
  // The rest after the owner tells ids with a common beginning apart: for "avatars/u1", the key
  // "avatars/u1_1700.jpg" leaves "_1700.jpg" and passes, but "avatars/u12.jpg" leaves "2.jpg" and
  // does not. The min is needed because substr throws when a shorter key ends before that
  // position.
  const std::string_view rest = std::string_view(*key).substr(std::min(key->size(), own.size()));
  if (!key->starts_with(own) || !(rest == ".jpg" || rest.starts_with('_'))) return std::nullopt;
  return key;
}

std::expected<void, std::string> PublicImages::remove(std::string_view key) const {
  if (storage_ != nullptr) return storage_->delete_image(key);
  auto path = images::file_path(uploads_dir_, key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A file that is already gone leaves ec clear, so removing a missing image counts as done.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected("Failed to delete image " + path->string() + ": " + ec.message());
  return {};
}

std::expected<SentImage, std::string> read_image_text(const PublicImages& images, std::string_view text,
                                                      const std::optional<std::string>& stored) {
  if (!has_data_scheme(text)) {
    // Comparing with the stored value first keeps an unchanged address that key_of may no longer
    // recognise, for example one stored under the other kind of storage.
    if (stored && *stored == text) return SentImage{std::string(text), std::nullopt};
    if (auto key = images.key_of(text)) return SentImage{images.address_of(*key), std::nullopt};
  }
  auto image = decode_sent_image(text);
  if (!image) return std::unexpected(std::move(image.error()));
  return SentImage{std::nullopt, std::move(*image)};
}

namespace images {

std::filesystem::path folder(const std::string& uploads_dir) { return std::filesystem::path(uploads_dir) / "images"; }

std::optional<std::string> key_of_file(std::string_view folder_name, std::string_view name) {
  if (std::find(image_folders.begin(), image_folders.end(), folder_name) == image_folders.end()) return std::nullopt;
  if (!is_image_name(name)) return std::nullopt;
  return std::string(folder_name) + "/" + std::string(name);
}

std::expected<std::filesystem::path, std::string> file_path(const std::string& uploads_dir, std::string_view key) {
  // The check must come before the join: joining an absolute path would replace the folder instead
  // of extending it.
  if (!is_local_key(key)) return std::unexpected(std::string("Invalid image name"));
  return folder(uploads_dir) / std::string(key);
}

std::expected<std::unique_ptr<ByteSource>, std::string> open_file(const std::string& uploads_dir, std::string_view key) {
  auto path = file_path(uploads_dir, key);
  if (!path) return std::unexpected(path.error());
  return uploads::open_whole_file(*path);
}

std::string sniffed_type(const std::string& uploads_dir, std::string_view key) {
  auto file = open_file(uploads_dir, key);
  if (!file) return {};
  std::array<char, 4096> head{};
  std::size_t filled = 0;
  // One read may give fewer bytes than asked for, so reading goes on until 4096 bytes, an empty
  // read or an error; the bytes gathered by then are still judged.
  while (filled < head.size()) {
    auto n = (*file)->read(std::span<char>(head).subspan(filled));
    if (!n || *n == 0) break;
    filled += *n;
  }
  return sniff_media_type(std::string_view(head.data(), filled));
}

}  // namespace images

}  // namespace tovik
