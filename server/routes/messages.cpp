#include "server/routes/messages.hpp"

namespace tovik::routes::messages {

http::Response list_messages(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response send_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response edit_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_pinned(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response pin_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response unpin_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::messages
