#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/writer.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/users.hpp"
#include "shared/time.hpp"

namespace tovik::model {

// The latest message of a direct conversation (no nonce).
struct DmLastMessage {
  std::string message_id;
  std::string content;
  std::string author_id;
  Timestamp created_at{};

  friend bool operator==(const DmLastMessage&, const DmLastMessage&) = default;
};

// A direct conversation as seen by one participant. Every key is always written.
struct DmChannelResponse {
  std::string id;
  UserSummary other_user;
  std::optional<DmLastMessage> last_message;
  std::optional<std::string> encryption_key;
  Timestamp created_at{};
  DmChannelStatus status = DmChannelStatus::accepted;
  std::optional<std::string> requester_id;
  std::optional<std::int64_t> last_sequence;  // written as null when absent

  friend bool operator==(const DmChannelResponse&, const DmChannelResponse&) = default;
};

struct Friendship {
  UserSummary user;
  FriendshipStatus status = FriendshipStatus::pending;
  Timestamp since{};

  friend bool operator==(const Friendship&, const Friendship&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::DmLastMessage& value);
void write(Writer& w, const model::DmChannelResponse& value);
void write(Writer& w, const model::Friendship& value);
}  // namespace tovik::json
