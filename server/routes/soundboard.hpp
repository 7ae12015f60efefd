#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::soundboard {

// GET /servers/{id}/soundboard
http::Response list_sounds(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{id}/soundboard
http::Response create_sound(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /soundboard/{sound_id}
http::Response update_sound(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /soundboard/{sound_id}
http::Response delete_sound(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /soundboard/{sound_id}/audio
http::Response download_audio(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::soundboard
