#pragma once

// TOVIK_WEBRTC_FIELD_TRIALS: the media engine's field trials, "Trial/Group/Trial2/Group2/", read
// once per process when the first room connects.
//
//   if (is_well_formed_field_trials(value)) ...
//   const std::string& active = apply_field_trials_from_environment();   // "" when none
//
// A well-formed value is not empty, ends with "/", has no empty part and an even number of
// parts. A malformed value is logged as an error and ignored; an empty or unset one is ignored
// without a word. The media engine's own lines are logged under the target "libwebrtc".

#include <optional>
#include <string>
#include <string_view>

namespace tovik_app {

bool is_well_formed_field_trials(std::string_view value);

// Checks `value` (nullopt: unset), logs the outcome and answers the trials to use.
std::string accept_field_trials(std::optional<std::string_view> value);

// accept_field_trials of the environment variable, evaluated once; later calls answer the same.
const std::string& apply_field_trials_from_environment();

// The target of the media engine's own lines, the name the log filter and readers of the log know.
inline constexpr std::string_view media_engine_log_target = "libwebrtc";

}  // namespace tovik_app
