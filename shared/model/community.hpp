#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/writer.hpp"
#include "shared/time.hpp"

namespace tovik::model {

// A scheduled event as seen by the user who asks.
struct ScheduledEvent {
  std::string id;
  std::string server_id;
  std::string creator_id;
  std::string name;
  std::optional<std::string> description;
  std::string location_type;
  std::optional<std::string> channel_id;
  std::optional<std::string> location;
  Timestamp starts_at{};
  std::optional<Timestamp> ends_at;
  std::string status;
  std::optional<std::string> cover_image;
  Timestamp created_at{};
  std::int64_t interested_count = 0;
  bool im_interested = false;

  friend bool operator==(const ScheduledEvent&, const ScheduledEvent&) = default;
};

struct SoundboardSound {
  std::string id;  // also the storage name of the audio
  std::string server_id;
  std::string name;
  std::string emoji;
  std::string content_type;
  std::int64_t duration_ms = 0;
  std::string created_by;
  Timestamp created_at{};
  std::optional<double> norm_gain;  // null when unknown or not finite
  double volume_gain = 1.0;         // null when not finite

  friend bool operator==(const SoundboardSound&, const SoundboardSound&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::ScheduledEvent& value);
void write(Writer& w, const model::SoundboardSound& value);
}  // namespace tovik::json
