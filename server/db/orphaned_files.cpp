#include "server/db/orphaned_files.hpp"

#include <string_view>
#include <unordered_set>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"

namespace tovik::db {
namespace {

namespace fs = std::filesystem;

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
    auto named = pool.query_one<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM attachments WHERE id = ?1) OR EXISTS (SELECT 1 FROM soundboard_sounds WHERE id = ?1)",
        name);
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named == 0) removed += remove_file(entry.path());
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
