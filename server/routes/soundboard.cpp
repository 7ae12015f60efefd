#include "server/routes/soundboard.hpp"

namespace tovik::routes::soundboard {

http::Response list_sounds(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_sound(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_sound(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_sound(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response download_audio(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::soundboard
