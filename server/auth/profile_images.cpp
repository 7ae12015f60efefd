#include "server/auth/profile_images.hpp"

#include <chrono>
#include <optional>

#include "server/auth/remembered_users.hpp"
#include "server/base/public_images.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {
namespace {

struct ImageColumn {
  std::string_view read_sql;
  std::string_view assignment;  // of the UPDATE of the user's row
  ImageKind kind;
};

ImageColumn column_of(ProfileImage kind) {
  if (kind == ProfileImage::header) {
    return {"SELECT header FROM users WHERE id = ?", "header = ?", ImageKind::header};
  }
  return {"SELECT avatar FROM users WHERE id = ?", "avatar = ?", ImageKind::avatar};
}

// The stored image that the new value replaces, deleted once the row no longer names it. Only an
// image issued for this account goes, and never the one just stored under the same key (two
// uploads within one second share their key).
void delete_replaced(const PublicImages& images, const ImageColumn& column, std::string_view user_id,
                     const std::optional<std::string>& previous, std::string_view kept_key = {}) {
  if (!previous) return;
  const auto key = images.replaceable_key(*previous, column.kind, user_id);
  if (key && *key != kept_key) (void)images.remove(*key);
}

}  // namespace

std::expected<void, Refusal> set_profile_image(const AppState& state, std::string_view user_id, ProfileImage kind,
                                               const json::Patch<std::string>& value) {
  if (!value.given()) return {};
  db::Pool& pool = *state.db;
  const PublicImages images(state.storage.get(), state.uploads_dir);
  const ImageColumn column = column_of(kind);
  auto row = pool.query_optional<std::optional<std::string>>(column.read_sql, user_id);
  if (!row) return std::unexpected(database_failure(row.error().message));
  const std::optional<std::string> previous = *row ? **row : std::nullopt;
  const auto write = [&](std::optional<std::string> stored) -> std::expected<void, Refusal> {
    if (auto written = UserChange(state, user_id).set(pool, column.assignment, stored); !written) {
      return std::unexpected(database_failure(written.error().message));
    }
    return {};
  };

  if (value.is_null()) {
    if (auto written = write(std::nullopt); !written) return written;
    delete_replaced(images, column, user_id, previous);
    return {};
  }

  auto sent = read_image_text(images, value.value(), previous);
  if (!sent) return std::unexpected(refusal(Refusal::Kind::invalid, sent.error()));
  if (sent->keep) return write(std::move(*sent->keep));

  const auto seconds = std::chrono::floor<std::chrono::seconds>(state.clock.wall()).time_since_epoch().count();
  const std::string key = images.new_key(column.kind, user_id, seconds);
  auto address = images.store(key, *sent->image);
  if (!address) return std::unexpected(images.store_refusal(address.error()));
  if (auto written = write(*address); !written) {
    // The row still names the previous image; the new one would be named by nothing.
    if (!previous || images.key_of(*previous) != key) (void)images.remove(key);
    return written;
  }
  delete_replaced(images, column, user_id, previous, key);
  return {};
}

}  // namespace tovik::auth
