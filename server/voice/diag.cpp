/*
 * Packs the caller's finished data object, the event name and the clock's wall time into one JSON
 * object, logged as a single string.
 */
#include "server/voice/diag.hpp"

#include "server/base/log.hpp"
#include "shared/time.hpp"

namespace tovik::voice {

void log_voice_diag(const Clock& clock, std::string_view event, const json::Object& data) {
  if (!log::enabled(log::Level::debug)) return;
  const std::string ts = format_stored_timestamp(clock.wall());
  log::debug("[VOICE-DIAG] " + json::Object().set("data", data).set("event", event).set("ts", ts).str());
}

}  // namespace tovik::voice
