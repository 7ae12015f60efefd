#include "server/routes/auth.hpp"

namespace tovik::routes::auth {

http::Response register_user(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response login(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response refresh_token(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response request_reset(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reset_password(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response verify_email(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response resend_verification(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response me(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_profile(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response change_password(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_account(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::auth
