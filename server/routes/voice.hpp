#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::voice {

// POST /voice/token
http::Response get_voice_token(const AppState& state, http::Request& request);
// POST /voice/screen-share-token
http::Response get_screen_share_token(const AppState& state, http::Request& request);
// POST /voice/preview-token
http::Response get_preview_token(const AppState& state, http::Request& request);
// GET /servers/{server_id}/voice-states
http::Response get_voice_states(const AppState& state, http::Request& request);
// POST /servers/{server_id}/voice/move
http::Response move_voice_member(const AppState& state, http::Request& request);

}  // namespace tovik::routes::voice
