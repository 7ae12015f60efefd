#include "server/voice/diag.hpp"

#include "server/base/log.hpp"
#include "shared/time.hpp"

namespace tovik::voice {

void log_voice_diag(std::string_view event, const json::Object& data) {
  if (!log::enabled(log::Level::debug)) return;
  log::debug("[VOICE-DIAG] " +
             json::Object().set("data", data).set("event", event).set("ts", format_stored_timestamp(now())).str());
}

}  // namespace tovik::voice
