#include "server/routes/friends.hpp"

namespace tovik::routes::friends {

http::Response list_friends(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_pending(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_outgoing(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response send_request(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response accept_request(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reject_request(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response remove_friend(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::friends
