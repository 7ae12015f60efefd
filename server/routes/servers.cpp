#include "server/routes/servers.hpp"

namespace tovik::routes::servers {

http::Response list_servers(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_server(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reorder_servers(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response get_layout(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response put_layout(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response join_server(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response invite_preview(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response public_invite_preview(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_server(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_server(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_members(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response leave_server(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_invites(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_invite(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_invite(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_member_roles(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response kick_member(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::servers
