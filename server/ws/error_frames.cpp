/*
 * Wraps a text in an Error message and sends it through the broker to a user or straight through
 * one connection's handle.
 */
#include "server/ws/error_frames.hpp"

#include <string>

#include "shared/model/ws_server.hpp"

namespace tovik::ws {
namespace {

model::WsServerMessage error_frame(std::string_view text) {
  return model::WsServerMessage(model::ws_server::Error{std::string(text)});
}

}  // namespace

void send_error(const AppState& state, std::string_view user_id, std::string_view text) {
  state.broker->send_to_user(user_id, error_frame(text));
}

void send_error(const WsSender& connection, std::string_view text) { connection.send(error_frame(text)); }

}  // namespace tovik::ws
