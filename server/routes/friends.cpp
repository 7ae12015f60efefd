#include "server/routes/friends.hpp"

namespace tovik::routes::friends {

http::Response list_friends(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response list_pending(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response list_outgoing(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response send_request(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response accept_request(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response reject_request(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response remove_friend(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/friends", .signed_in = &list_friends},
    {.method = http::Method::get, .pattern = "/friends/pending", .signed_in = &list_pending},
    {.method = http::Method::get, .pattern = "/friends/outgoing", .signed_in = &list_outgoing},
    {.method = http::Method::post, .pattern = "/friends/request", .signed_in = &send_request},
    {.method = http::Method::post, .pattern = "/friends/{user_id}/accept", .signed_in = &accept_request},
    {.method = http::Method::post, .pattern = "/friends/{user_id}/reject", .signed_in = &reject_request},
    {.method = http::Method::del, .pattern = "/friends/{user_id}", .signed_in = &remove_friend},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::friends
