#include "server/db/orphaned_files.hpp"

#include <string_view>
#include <vector>
#include <unordered_set>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"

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

// An object that no row named when its prefix was listed.
struct UnnamedObject {
  std::string key;
  bool bytes = false;  // an attachment's or clip's, else an image
};

// Judges the objects of one listing page that are old enough and of this server's key forms.
class ObjectJudge {
 public:
  ObjectJudge(Pool& pool, const Storage& storage, Timestamp cutoff) : pool_(pool), storage_(storage), cutoff_(cutoff) {}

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

  Result<void> judge(std::string_view prefix, const std::vector<s3::ListedObject>& objects) {
    const bool bytes = prefix == Storage::attachment_prefix;
    for (const s3::ListedObject& object : objects) {
      if (!object.key.starts_with(prefix) || object.last_modified >= cutoff_) continue;
      const std::string_view rest = std::string_view(object.key).substr(prefix.size());
      if (bytes) {
        if (!is_server_id_form(rest)) continue;
        auto named = is_named(pool_, named_bytes_sql, rest);
        if (!named) return std::unexpected(std::move(named.error()));
        if (!*named) unnamed_.push_back({object.key, true});
      } else {
        const auto key = images::key_of_file(prefix.substr(0, prefix.size() - 1), rest);
        if (key && !named_images_.contains(*key)) unnamed_.push_back({object.key, false});
      }
    }
    return {};
  }

  // Deletes what is still unnamed; a deletion that fails is left for the next sweep.
  Result<std::size_t> remove_unnamed() {
    std::size_t removed = 0;
    for (const UnnamedObject& object : unnamed_) {
      const std::string_view key = object.key;
      if (object.bytes) {
        const std::string_view id = key.substr(Storage::attachment_prefix.size());
        auto named = is_named(pool_, named_bytes_sql, id);
        if (!named) return std::unexpected(std::move(named.error()));
        if (!*named) removed += storage_.delete_attachment(id).has_value();
      } else {
        auto named = is_named(pool_, named_image_sql, storage_.public_url() + "/" + object.key);
        if (!named) return std::unexpected(std::move(named.error()));
        if (!*named) removed += storage_.delete_image(key).has_value();
      }
    }
    return removed;
  }

 private:
  Pool& pool_;
  const Storage& storage_;
  Timestamp cutoff_;
  std::unordered_set<std::string> named_images_;
  std::vector<UnnamedObject> unnamed_;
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
  ObjectJudge judge(pool, storage, written_before);
  if (auto read = judge.read_named_images(); !read) return std::unexpected(std::move(read.error()));
  for (const std::string_view prefix : Storage::own_prefixes) {
    std::string token;
    do {
      auto page = storage.list_objects(prefix, token, page_keys);
      if (!page) return std::unexpected(Error{0, std::move(page.error())});
      if (auto judged = judge.judge(prefix, page->objects); !judged) return std::unexpected(std::move(judged.error()));
      if (!page->next_token.empty() && page->next_token == token)
        return std::unexpected(Error{0, "S3 listing " + std::string(prefix) + " failed: the same page again"});
      token = std::move(page->next_token);
    } while (!token.empty());
  }
  return judge.remove_unnamed();
}

}  // namespace tovik::db
