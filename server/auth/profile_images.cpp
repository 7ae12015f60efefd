#include "server/auth/profile_images.hpp"

#include <chrono>
#include <optional>

#include "server/base/storage.hpp"
#include "server/db/pool.hpp"
#include "server/http/refusal.hpp"

namespace tovik::auth {
namespace {

struct ImageColumn {
  std::string_view read_sql;
  std::string_view write_sql;
  Storage::ImageKind store_kind;
};

ImageColumn column_of(ProfileImage kind) {
  if (kind == ProfileImage::header) {
    return {"SELECT header FROM users WHERE id = ?", "UPDATE users SET header = ? WHERE id = ?",
            Storage::ImageKind::header};
  }
  return {"SELECT avatar FROM users WHERE id = ?", "UPDATE users SET avatar = ? WHERE id = ?",
          Storage::ImageKind::avatar};
}

std::string object_key(ProfileImage kind, std::string_view user_id, std::int64_t unix_seconds) {
  return kind == ProfileImage::header ? header_key(user_id, unix_seconds) : avatar_key(user_id, unix_seconds);
}

// The stored image that the new value replaces, deleted once the row no longer names it. Only an
// object issued for this account goes, and never the one just stored under the same key (two
// uploads within one second share their key).
void delete_replaced(const AppState& state, const ImageColumn& column, std::string_view user_id,
                     const std::optional<std::string>& previous, std::string_view kept_key = {}) {
  if (!state.storage || !previous) return;
  const auto key = state.storage->replaceable_image_key(*previous, column.store_kind, user_id);
  if (key && *key != kept_key) (void)state.storage->delete_image(*key);
}

}  // namespace

std::expected<void, http::Response> set_profile_image(const AppState& state, std::string_view user_id,
                                                      ProfileImage kind, const json::Patch<std::string>& value) {
  if (!value.given()) return {};
  db::Pool& pool = *state.db;
  const ImageColumn column = column_of(kind);
  auto row = pool.query_optional<std::optional<std::string>>(column.read_sql, user_id);
  if (!row) return std::unexpected(http::database_error(row.error().message));
  const std::optional<std::string> previous = *row ? **row : std::nullopt;

  if (value.is_null()) {
    if (auto written = pool.execute(column.write_sql, std::nullopt, user_id); !written) {
      return std::unexpected(http::database_error(written.error().message));
    }
    delete_replaced(state, column, user_id, previous);
    return {};
  }

  auto image = read_image_text(state.storage.get(), value.value(), previous);
  if (!image) return std::unexpected(http::json_error(400, image.error()));
  if (!*image) {
    if (auto written = pool.execute(column.write_sql, value.value(), user_id); !written) {
      return std::unexpected(http::database_error(written.error().message));
    }
    return {};
  }
  if (!state.storage) {
    if (auto written = pool.execute(column.write_sql, (*image)->to_data_url(), user_id); !written) {
      return std::unexpected(http::database_error(written.error().message));
    }
    return {};
  }

  const auto seconds = std::chrono::floor<std::chrono::seconds>(state.clock.wall()).time_since_epoch().count();
  const std::string key = object_key(kind, user_id, seconds);
  auto url = state.storage->upload_image(key, (*image)->bytes, (*image)->content_type);
  if (!url) return std::unexpected(http::json_error(500, url.error()));
  if (auto written = pool.execute(column.write_sql, *url, user_id); !written) {
    // The row still names the previous image; the new object would be named by nothing.
    if (!previous || state.storage->key_from_url(*previous) != key) (void)state.storage->delete_image(key);
    return std::unexpected(http::database_error(written.error().message));
  }
  delete_replaced(state, column, user_id, previous, key);
  return {};
}

}  // namespace tovik::auth
