#include "server/routes/soundboard.hpp"

namespace tovik::routes::soundboard {

http::Response list_sounds(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response create_sound(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response update_sound(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response delete_sound(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response download_audio(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

constexpr std::size_t soundboard_body_limit = 2'097'152;

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/servers/{id}/soundboard",
     .signed_in = &list_sounds, .body_limit = soundboard_body_limit},
    {.method = http::Method::post, .pattern = "/servers/{id}/soundboard",
     .signed_in = &create_sound, .body_limit = soundboard_body_limit},
    {.method = http::Method::patch, .pattern = "/soundboard/{sound_id}", .signed_in = &update_sound},
    {.method = http::Method::del, .pattern = "/soundboard/{sound_id}", .signed_in = &delete_sound},
    {.method = http::Method::get, .pattern = "/soundboard/{sound_id}/audio", .signed_in = &download_audio},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::soundboard
