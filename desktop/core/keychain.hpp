#pragma once

// The web client's two secrets in the desktop's keychain (the Secret Service, through libsecret):
// items of service "com.tovik.app" whose account is the entry name.
//
//   SecretServiceStore store;
//   if (!is_secret_entry(name)) return unknown_secret_entry(name);   // the keychain is not touched
//   auto saved = store.set(name, value);          // error: "Failed to store access_token ..."
//   auto value = store.get(name);                  // nullopt when there is none
//   auto gone = store.remove(name);                // a missing item is no error
//
// Calls block (the keychain may ask the user to unlock it): make them on the task pool. Values
// never appear in an error text. Without a Secret Service the calls answer their errors; nothing
// falls back to a file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_app {

// "access_token" and "ai_api_key", the only entries the web client may use.
bool is_secret_entry(std::string_view name);
std::string unknown_secret_entry(std::string_view name);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<void, std::string> set(std::string_view name, std::string_view value) = 0;
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view name) = 0;
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

class SecretServiceStore final : public SecretStore {
 public:
  std::expected<void, std::string> set(std::string_view name, std::string_view value) override;
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) override;
  std::expected<void, std::string> remove(std::string_view name) override;
};

}  // namespace tovik_app
