#include "server/routes/badges.hpp"

namespace tovik::badges {

http::Response my_badges(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response user_badges_public(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::badges
