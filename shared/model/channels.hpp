/*
 * Holds channels, categories and per-role channel overrides as plain values that compare member by
 * member, and declares how each is written as JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/writer.hpp"
#include "shared/model/enums.hpp"
#include "shared/time.hpp"

namespace tovik::model {

struct ChannelOverride {
  std::string channel_id;
  std::string role_id;
  std::int64_t allow = 0;
  std::int64_t deny = 0;

  friend bool operator==(const ChannelOverride&, const ChannelOverride&) = default;
};

struct Category {
  std::string id;
  std::string server_id;
  std::string name;
  std::int32_t position = 0;
  Timestamp created_at{};

  friend bool operator==(const Category&, const Category&) = default;
};

struct Channel {
  std::string id;
  std::string server_id;
  std::string name;
  std::optional<std::string> topic;
  std::optional<std::string> category_id;  // null: uncategorised
  ChannelType channel_type = ChannelType::text;
  std::int32_t position = 0;
  Timestamp created_at{};
  std::optional<std::int64_t> last_sequence;  // key left out when absent
  bool is_private = false;

  friend bool operator==(const Channel&, const Channel&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
// These overloads sit in tovik::json beside Writer, so argument-dependent lookup finds them when
// the vector and optional templates call write(w, item). In another namespace those templates
// could miss them.
void write(Writer& w, const model::ChannelOverride& value);
void write(Writer& w, const model::Category& value);
void write(Writer& w, const model::Channel& value);
}  // namespace tovik::json
