#include "desktop/room/signal_client.hpp"

#include <cctype>
#include <memory>

#include <fmt/core.h>

#include "desktop/room/glib_loop.hpp"

namespace tovik_app {
namespace {

// The signalling protocol revision this client speaks.
constexpr int protocol_version = 15;

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string escaped(std::string_view text) {
  char* out = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string result(out);
  g_free(out);
  return result;
}

std::string compose(GUri* base, const std::string& scheme, const std::string& path, const std::string& query) {
  char* text = g_uri_join(G_URI_FLAGS_ENCODED, scheme.c_str(), nullptr, g_uri_get_host(base), g_uri_get_port(base),
                          path.c_str(), query.c_str(), nullptr);
  std::string result(text);
  g_free(text);
  return result;
}

}  // namespace

std::expected<SignalAddress, std::string> signal_address(std::string_view server_url, std::string_view token,
                                                         const std::optional<Resume>& resume) {
  GError* error = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(std::string(server_url).c_str(), G_URI_FLAGS_ENCODED, &error));
  if (!uri) {
    g_error_free(error);
    return std::unexpected(std::string("the media server address is not a valid URL"));
  }
  std::string scheme = g_uri_get_scheme(uri.get());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") scheme = "wss";
  if (scheme == "http") scheme = "ws";
  if ((scheme != "ws" && scheme != "wss") || g_uri_get_host(uri.get()) == nullptr || !*g_uri_get_host(uri.get())) {
    return std::unexpected(std::string("the media server address must be a ws, wss, http or https URL"));
  }
  std::string path = g_uri_get_path(uri.get());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/rtc";

  std::string rest = fmt::format("&auto_subscribe=0&sdk=cpp&protocol={}&adaptive_stream=0", protocol_version);
  if (resume) rest += "&reconnect=1&sid=" + escaped(resume->participant_sid);
  return SignalAddress{
      compose(uri.get(), scheme, path, "access_token=" + escaped(token) + rest),
      compose(uri.get(), scheme, path, "access_token=<token>" + rest),
  };
}

std::string reason_name(livekit::DisconnectReason reason) {
  const std::string& upper = livekit::DisconnectReason_Name(reason);
  if (upper.empty()) return fmt::format("Unknown({})", static_cast<int>(reason));
  std::string out;
  bool start = true;
  for (char c : upper) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

SignalClient::SignalClient(GLibLoop& loop, MessageHandler on_message, CloseHandler on_closed)
    : loop_(loop), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)),
      session_(soup_session_new_with_options("timeout", 15u, "idle-timeout", 0u, nullptr)) {}

SignalClient::~SignalClient() {
  close();
  g_object_unref(session_);
}

void SignalClient::open(const SignalAddress& address, std::function<void(std::optional<std::string>)> opened) {
  close();
  opened_ = std::move(opened);
  shown_ = address.shown;
  cancellable_ = g_cancellable_new();
  SoupMessage* message = soup_message_new("GET", address.url.c_str());
  if (message == nullptr) {
    auto done = std::move(opened_);
    done(std::string("the media server address is not a valid URL"));
    return;
  }
  attempt_ = new Attempt{this};
  soup_session_websocket_connect_async(session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_,
                                       &SignalClient::on_connected, attempt_);
  g_object_unref(message);
}

void SignalClient::on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  SoupWebsocketConnection* connection =
      soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
  SignalClient* self = attempt->owner;
  if (self == nullptr) {  // closed or destroyed while connecting
    if (error != nullptr) g_error_free(error);
    if (connection != nullptr) g_object_unref(connection);
    return;
  }
  self->attempt_ = nullptr;
  g_clear_object(&self->cancellable_);
  auto opened = std::move(self->opened_);
  if (connection == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    if (opened) opened(why);
    return;
  }
  self->connection_ = connection;
  soup_websocket_connection_set_max_incoming_payload_size(connection, 16 * 1024 * 1024);
  soup_websocket_connection_set_keepalive_interval(connection, 0);
  g_signal_connect(connection, "message", G_CALLBACK(&SignalClient::on_frame), self);
  g_signal_connect(connection, "closed", G_CALLBACK(&SignalClient::on_socket_closed), self);
  if (opened) opened(std::nullopt);
}

void SignalClient::on_frame(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* self = static_cast<SignalClient*>(data);
  if (type != SOUP_WEBSOCKET_DATA_BINARY) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  livekit::SignalResponse response;
  if (!response.ParseFromArray(bytes, static_cast<int>(size))) return;
  self->on_message_(std::move(response));
}

void SignalClient::on_socket_closed(SoupWebsocketConnection* connection, gpointer data) {
  auto* self = static_cast<SignalClient*>(data);
  const gushort code = soup_websocket_connection_get_close_code(connection);
  self->detach();
  self->on_closed_(fmt::format("signal connection closed (code {})", code));
}

bool SignalClient::send(const livekit::SignalRequest& request) {
  if (connection_ == nullptr || soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) {
    return false;
  }
  const std::string bytes = request.SerializeAsString();
  soup_websocket_connection_send_binary(connection_, bytes.data(), bytes.size());
  return true;
}

void SignalClient::detach() {
  if (connection_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(connection_, this);
  g_clear_object(&connection_);
}

void SignalClient::close() {
  if (attempt_ != nullptr) {
    attempt_->owner = nullptr;
    attempt_ = nullptr;
  }
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
  }
  opened_ = nullptr;
  if (connection_ == nullptr) return;
  SoupWebsocketConnection* connection = connection_;
  g_object_ref(connection);
  detach();
  if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
  g_object_unref(connection);
}

}  // namespace tovik_app
