#include "server/db/orphaned_files.hpp"

#include <string_view>
#include <vector>
#include <unordered_set>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"
#include "server/db/written_objects.hpp"

namespace tovik::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view named_bytes_sql =
    "SELECT EXISTS (SELECT 1 FROM attachments WHERE id = ?1) OR EXISTS (SELECT 1 FROM soundboard_sounds WHERE id = ?1)";
constexpr std::string_view named_image_sql =
    "SELECT EXISTS (SELECT 1 FROM users WHERE avatar = ?1 OR header = ?1) OR EXISTS (SELECT 1 FROM servers WHERE icon = ?1)";

// Whether a row names `value` (an attachment or clip id, or an image address).
Result<bool> is_named(Pool& pool, std::string_view sql, std::string_view value) {
  auto named = pool.query_one<std::int64_t>(sql, std::string(value));
  if (!named) return std::unexpected(std::move(named.error()));
  return *named != 0;
}

bool written_before(const fs::directory_entry& entry, fs::file_time_type cutoff) {
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  return !ec && written < cutoff;
}

bool is_partial(std::string_view name) { return name.find(uploads::partial_marker) != std::string_view::npos; }

bool remove_file(const fs::path& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

// The regular files directly in `folder` that are old enough to be judged.
template <class Visit>
Result<void> each_old_file(const fs::path& folder, fs::file_time_type cutoff, Visit visit) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !written_before(*it, cutoff)) continue;
    if (auto done = visit(*it); !done) return done;
  }
  return {};
}

// Attachments and clips: "<id>" named by a row of either table, looked up by its key.
Result<std::size_t> remove_unnamed_bytes(Pool& pool, const std::string& uploads_dir, fs::file_time_type cutoff) {
  std::size_t removed = 0;
  auto done = each_old_file(uploads_dir, cutoff, [&](const fs::directory_entry& entry) -> Result<void> {
    const std::string name = entry.path().filename().string();
    if (is_partial(name)) {
      removed += remove_file(entry.path());
      return {};
    }
    if (!is_server_id_form(name)) return {};
    auto named = is_named(pool, named_bytes_sql, name);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) removed += remove_file(entry.path());
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return removed;
}

// Images: the addresses rows hold are read once, then each file of an image folder is looked up.
Result<std::size_t> remove_unnamed_images(Pool& pool, const std::string& uploads_dir, fs::file_time_type cutoff) {
  auto held = pool.query_all<std::string>(
      "SELECT avatar FROM users WHERE avatar LIKE '/api/v1/images/%' "
      "UNION SELECT header FROM users WHERE header LIKE '/api/v1/images/%' "
      "UNION SELECT icon FROM servers WHERE icon LIKE '/api/v1/images/%'");
  if (!held) return std::unexpected(std::move(held.error()));
  const std::unordered_set<std::string> named(held->begin(), held->end());

  std::size_t removed = 0;
  for (const std::string_view folder : {"avatars", "headers", "icons"}) {
    const fs::path path = images::folder(uploads_dir) / std::string(folder);
    auto done = each_old_file(path, cutoff, [&](const fs::directory_entry& entry) -> Result<void> {
      const std::string name = entry.path().filename().string();
      if (is_partial(name)) {
        removed += remove_file(entry.path());
        return {};
      }
      const auto key = images::key_of_file(folder, name);
      if (key && !named.contains(std::string(local_image_prefix) + *key)) removed += remove_file(entry.path());
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return removed;
}

// Judges the noted keys of this deployment one by one, deleting those that no row names.
class ObjectJudge {
 public:
  ObjectJudge(Pool& pool, const Storage& storage) : pool_(pool), storage_(storage) {}

  // The image keys the rows' addresses name, read once.
  Result<void> read_named_images() {
    const std::string own = storage_.public_url() + "/";
    auto held = pool_.query_all<std::string>(
        "SELECT avatar FROM users WHERE substr(avatar, 1, length(?1)) = ?1 "
        "UNION SELECT header FROM users WHERE substr(header, 1, length(?1)) = ?1 "
        "UNION SELECT icon FROM servers WHERE substr(icon, 1, length(?1)) = ?1",
        own);
    if (!held) return std::unexpected(std::move(held.error()));
    for (const std::string& address : *held)
      if (auto key = storage_.key_from_url(address)) named_images_.insert(std::move(*key));
    return {};
  }

  // Whether the object of `key` was deleted. A key of no form this server writes is kept, and so is
  // an object whose deletion fails (its key stays noted for the next sweep).
  Result<bool> remove_if_unnamed(std::string_view key) {
    if (key.starts_with(Storage::attachment_prefix)) {
      const std::string_view id = key.substr(Storage::attachment_prefix.size());
      if (!is_server_id_form(id)) return false;
      auto named = is_named(pool_, named_bytes_sql, id);
      if (!named) return std::unexpected(std::move(named.error()));
      return !*named && storage_.delete_attachment(id).has_value();
    }
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return false;
    const auto image = images::key_of_file(key.substr(0, slash), key.substr(slash + 1));
    if (!image || named_images_.contains(*image)) return false;
    // Looked up once more: a row may have come to name it since the addresses were read.
    auto named = is_named(pool_, named_image_sql, storage_.public_url() + "/" + std::string(key));
    if (!named) return std::unexpected(std::move(named.error()));
    return !*named && storage_.delete_image(key).has_value();
  }

 private:
  Pool& pool_;
  const Storage& storage_;
  std::unordered_set<std::string> named_images_;
};

}  // namespace

Result<std::size_t> remove_orphaned_files(Pool& pool, const std::string& uploads_dir,
                                          std::filesystem::file_time_type written_before) {
  auto bytes = remove_unnamed_bytes(pool, uploads_dir, written_before);
  if (!bytes) return bytes;
  auto pictures = remove_unnamed_images(pool, uploads_dir, written_before);
  if (!pictures) return pictures;
  return *bytes + *pictures;
}

}  // namespace tovik::db

namespace tovik::db {

Result<std::size_t> remove_orphaned_objects(Pool& pool, const Storage& storage, Timestamp written_before,
                                            std::size_t page_keys) {
  ObjectJudge judge(pool, storage);
  if (auto read = judge.read_named_images(); !read) return std::unexpected(std::move(read.error()));
  std::size_t removed = 0;
  std::string after;
  for (;;) {
    auto keys = written_keys_before(pool, written_before, after, page_keys);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const std::string& key : *keys) {
      auto gone = judge.remove_if_unnamed(key);
      if (!gone) return std::unexpected(std::move(gone.error()));
      removed += *gone;
    }
    if (keys->size() < page_keys) return removed;
    after = keys->back();
  }
}

}  // namespace tovik::db
