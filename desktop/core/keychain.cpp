/*
 * Stores, reads and deletes named secrets through libsecret's blocking calls. Each method finds
 * its item by the same pair of attributes, the application id as service and the entry name as
 * account, under one shared schema. Library errors pass through one helper that words them and
 * frees them. The methods accept whatever name they get, so callers must ask is_secret_entry
 * first.
 */
#include "desktop/core/keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/core.h>

#include "desktop/core/identity.hpp"
#include "server/base/text.hpp"

namespace tovik_app {
namespace {

const SecretSchema* schema() {
  // Being static, the schema stays valid for the life of the process. With no flags set, its name
  // takes part in matching, so changing the name or an attribute would leave items already stored
  // unfound. The null name ends the attribute list.
  static const SecretSchema value = {
      "com.tovik.app.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &value;
}

// Takes ownership of `error` and frees it once the message is copied, so callers must not use it
// afterwards.
std::string failure(std::string_view operation, std::string_view name, GError* error) {
  std::string text = fmt::format("Failed to {} {} in the keychain: {}", operation, name,
                                 error != nullptr && error->message != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

bool is_secret_entry(std::string_view name) { return name == "access_token" || name == "ai_api_key"; }

std::string unknown_secret_entry(std::string_view name) {
  return fmt::format("unknown keychain entry \"{}\": only access_token and ai_api_key are kept", name);
}

std::expected<void, std::string> SecretServiceStore::set(std::string_view name, std::string_view value) {
  const std::string account(name);
  const std::string label = fmt::format("{} {}", identity::product_name, name);
  // The length is passed because a string_view need not end in a null.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  // Storing under attributes that already exist replaces that item. The temporary strings live
  // until the call returns, and the final nullptr ends the attribute pairs.
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error, "service",
      std::string(identity::app_id).c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(secret);
  if (!stored) return std::unexpected(failure("store", name, error));
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  SecretValue* secret = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                           std::string(identity::app_id).c_str(), "account",
                                                           account.c_str(), nullptr);
  // A null result means either no item or a failure, and only `error` tells them apart.
  if (error != nullptr) return std::unexpected(failure("read", name, error));
  if (secret == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* data = secret_value_get(secret, &length);
  // The data belongs to `secret`, so it is copied before the reference is dropped.
  std::string text(data, length);
  secret_value_unref(secret);
  // A value that is not valid UTF-8 is reported as absent, not as an error.
  if (!tovik::text::is_valid_utf8(text)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  // The call returns false when nothing matched, so its result is ignored and only `error` counts
  // as failure.
  secret_password_clear_sync(schema(), nullptr, &error, "service", std::string(identity::app_id).c_str(), "account",
                             account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(failure("delete", name, error));
  return {};
}

}  // namespace tovik_app
