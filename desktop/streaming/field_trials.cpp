/*
 * Checks the field trial string from the environment and keeps the accepted copy in a
 * function-local static, which C++ initialises once even when first calls overlap.
 */
#include "desktop/streaming/field_trials.hpp"

#include <cstdlib>

#include "desktop/core/log.hpp"

namespace tovik_app {

// Counts the parts closed by a slash: "A/B/" has two and passes, "A/B/C/" has three and fails,
// "A//" fails on its empty part. The check for a final slash ensures that no unclosed part is left
// uncounted.
bool is_well_formed_field_trials(std::string_view value) {
  if (value.empty() || value.back() != '/') return false;
  std::size_t parts = 0;
  std::size_t part_length = 0;
  for (char c : value) {
    if (c != '/') {
      ++part_length;
      continue;
    }
    if (part_length == 0) return false;
    ++parts;
    part_length = 0;
  }
  return parts % 2 == 0;
}

std::string accept_field_trials(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  if (!is_well_formed_field_trials(*value)) {
    log_error(media_engine_log_target,
              "TOVIK_WEBRTC_FIELD_TRIALS is malformed (want \"Trial/Group/.../\") and was ignored: " + std::string(*value));
    return {};
  }
  // The engine's informational lines go to the debug level.
  log_debug(media_engine_log_target, "WebRTC field trials active: " + std::string(*value));
  return std::string(*value);
}

const std::string& apply_field_trials_from_environment() {
  // Kept for the life of the process, as the media engine reads it.
  static const std::string trials = [] {
    const char* value = std::getenv("TOVIK_WEBRTC_FIELD_TRIALS");
    return accept_field_trials(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return trials;
}

}  // namespace tovik_app
