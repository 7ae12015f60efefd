#include "server/routes/voice.hpp"

namespace tovik::routes::voice {

http::Response get_voice_token(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response get_screen_share_token(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response get_preview_token(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response get_voice_states(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response move_voice_member(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::voice
