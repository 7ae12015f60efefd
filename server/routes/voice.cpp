#include "server/routes/voice.hpp"

namespace tovik::routes::voice {

http::Response get_voice_token(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response get_screen_share_token(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response get_preview_token(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response get_voice_states(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response move_voice_member(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/voice/token", .signed_in = &get_voice_token},
    {.method = http::Method::post, .pattern = "/voice/screen-share-token",
     .signed_in = &get_screen_share_token},
    {.method = http::Method::post, .pattern = "/voice/preview-token", .signed_in = &get_preview_token},
    {.method = http::Method::get, .pattern = "/servers/{server_id}/voice-states",
     .signed_in = &get_voice_states},
    {.method = http::Method::post, .pattern = "/servers/{server_id}/voice/move",
     .signed_in = &move_voice_member},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::voice
