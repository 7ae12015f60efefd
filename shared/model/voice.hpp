/*
 * Holds the live state of users as plain values: voice membership, a running stream, online status
 * and current activity, each tied to a user by user_id. The JSON overloads at the end write them
 * out.
 */
#pragma once

#include <optional>
#include <string>

#include "shared/json/writer.hpp"
#include "shared/model/enums.hpp"

namespace tovik::model {

struct VoiceState {
  std::string user_id;
  std::string channel_id;
  std::string server_id;
  bool self_mute = false;
  bool self_deaf = false;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  // Being text, it takes part in equality character by character: the same instant spelled with
  // "Z" and with "+00:00" compares unequal.
  std::string joined_at;  // stored timestamp text ("+00:00" zone), written unchanged

  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

struct StreamPresence {
  std::string user_id;
  std::string server_id;
  std::string channel_id;
  std::string started_at;  // stored timestamp text, written unchanged
  // The three optionals are independent of each other; an empty optional and an empty string are
  // different values under operator==.
  std::optional<std::string> source_title;
  std::optional<std::string> source_app;
  std::optional<std::string> share_mode;

  friend bool operator==(const StreamPresence&, const StreamPresence&) = default;
};

struct UserPresence {
  std::string user_id;
  PresenceStatus status = PresenceStatus::online;

  friend bool operator==(const UserPresence&, const UserPresence&) = default;
};

// Has the members of ws_client::ActivityUpdate plus user_id, which the client's own message does
// not carry.
struct UserActivity {
  std::string user_id;
  std::string name;
  std::string started_at;  // text as the client sent it
  std::optional<std::string> steam_appid;
  std::optional<std::string> icon;
  ActivityKind kind = ActivityKind::game;
  std::optional<std::string> artist;

  friend bool operator==(const UserActivity&, const UserActivity&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::VoiceState& value);
void write(Writer& w, const model::StreamPresence& value);
void write(Writer& w, const model::UserPresence& value);
void write(Writer& w, const model::UserActivity& value);
}  // namespace tovik::json
