#include "server/routes/diagnostics.hpp"

namespace tovik::routes::diagnostics {

http::Response post_stream_session(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::diagnostics
