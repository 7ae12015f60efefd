#pragma once

// Voice and connection diagnostics: one line per event at the log's debug level (standard output,
// TOVIK_LOG=debug; nothing at the info level), "[VOICE-DIAG] " and a compact JSON object
// {"data": ..., "event": ..., "ts": ...} whose keys, nested ones too, stand in ascending order. A
// user's way into and out of voice (and his connections' start and end) can be traced from them;
// they never reach a client. "ts" is the time `clock` gives.
//
//   voice::log_voice_diag(state.clock, "voice_join_requested", json::Object().set("user_id", user_id));

#include <string_view>

#include "server/base/clock.hpp"
#include "shared/json/writer.hpp"

namespace tovik::voice {

// Writes the line in one call, so lines of different threads never run into each other; builds
// nothing when the debug level is off.
void log_voice_diag(const Clock& clock, std::string_view event, const json::Object& data);

}  // namespace tovik::voice
