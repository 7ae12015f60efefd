#include "server/routes/channels.hpp"

namespace tovik::routes::channels {

http::Response list_channels(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_channel(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reorder_channel(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_channel(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_channel(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_channel_overrides(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response set_channel_override(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_channel_override(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::channels
