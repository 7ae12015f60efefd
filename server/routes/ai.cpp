#include "server/routes/ai.hpp"

namespace tovik::routes::ai {

http::Response attested_config(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response attested_chat(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::ai
