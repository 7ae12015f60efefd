/*
 * Plain value records for servers, their members, roles and invites, with the declarations of the
 * functions that write them as JSON. Records refer to one another by id text, as Role::server_id
 * and Invite::server_id do, not by pointer, so a copy owns the text it holds. Optional members
 * tell an absent value from an empty or zero one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/writer.hpp"
#include "shared/time.hpp"

namespace tovik::model {

struct Server {
  std::string id;
  std::string name;
  std::string owner_id;
  std::optional<std::string> icon;
  // nullopt and empty text are different states, so test has_value() apart from empty().
  std::optional<std::string> encryption_key;  // empty text: messages are sent unencrypted
  Timestamp created_at{};
  std::optional<std::string> afk_channel_id;
  std::string afk_timeout;  // "5", "off", ...
  std::optional<std::string> patch_notes_channel_id;
  bool events_enabled = false;

  friend bool operator==(const Server&, const Server&) = default;
};

struct ServerMember {
  std::string id;  // user id
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> header;
  std::optional<std::string> status_text;
  Timestamp joined_at{};
  std::vector<std::string> roles;  // role ids

  friend bool operator==(const ServerMember&, const ServerMember&) = default;
};

struct Role {
  std::string id;
  std::string server_id;
  std::string name;
  std::optional<std::string> color;  // "#" and six hexadecimal digits
  std::int64_t permissions = 0;
  std::int32_t position = 0;
  bool is_default = false;
  bool hoist = false;
  Timestamp created_at{};

  friend bool operator==(const Role&, const Role&) = default;
};

struct Invite {
  std::string id;
  std::string server_id;
  std::string code;
  std::string creator_id;
  std::optional<std::int64_t> max_uses;  // null: no limit
  std::int64_t uses = 0;
  std::optional<Timestamp> expires_at;  // null: never expires
  Timestamp created_at{};

  friend bool operator==(const Invite&, const Invite&) = default;
};

// An invite as listed: the keys of Invite followed by "creator_name", in one flat object.
struct InviteWithCreator : Invite {
  std::string creator_name;

  // Compares the Invite part first, then creator_name. Without it, == on two of these would pick
  // Invite's operator and ignore the name.
  friend bool operator==(const InviteWithCreator&, const InviteWithCreator&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::Server& value);
void write(Writer& w, const model::ServerMember& value);
void write(Writer& w, const model::Role& value);
void write(Writer& w, const model::Invite& value);
// Without this overload an InviteWithCreator would bind to the Invite one above and lose
// creator_name.
void write(Writer& w, const model::InviteWithCreator& value);
}  // namespace tovik::json
