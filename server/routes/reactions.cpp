#include "server/routes/reactions.hpp"

namespace tovik::routes::reactions {

http::Response toggle_reaction(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::reactions
