#pragma once

// The media server's signalling connection: a WebSocket to "<server>/rtc" that carries
// SignalRequest messages up and SignalResponse messages down, one binary frame each.
//
//   auto address = signal_address("wss://media.example", token, {});   // or the error text
//   log_info(target, "joining " + address->shown);                       // never address->url
//   SignalClient client(loop, on_message, on_closed);
//   client.open(*address, [](std::optional<std::string> error) { ... });  // on the loop thread
//   client.send(request);
//
// The access token travels in the address's query, so only `shown` (the address with the token
// replaced) may reach a log line or an error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "signal.pb.h"

namespace tovik_app {

class GLibLoop;

struct SignalAddress {
  std::string url;    // with the token: for the socket only
  std::string shown;  // the token replaced by "<token>"
};

struct Resume {
  std::string participant_sid;  // set: rejoin the session this participant holds
};

std::expected<SignalAddress, std::string> signal_address(std::string_view server_url, std::string_view token,
                                                         const std::optional<Resume>& resume);

// The form room events and log lines give a disconnect reason: SERVER_SHUTDOWN → "ServerShutdown".
std::string reason_name(livekit::DisconnectReason reason);

class SignalClient {
 public:
  using MessageHandler = std::function<void(livekit::SignalResponse)>;
  using CloseHandler = std::function<void(std::string why)>;

  // Construct, use and destroy on the loop's thread. The handlers run there too; the close handler
  // only for a socket that closed without close() being called.
  SignalClient(GLibLoop& loop, MessageHandler on_message, CloseHandler on_closed);
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  void open(const SignalAddress& address, std::function<void(std::optional<std::string> error)> opened);
  bool send(const livekit::SignalRequest& request);
  bool is_open() const { return connection_ != nullptr; }
  // Closes without calling the close handler. Further sends fail.
  void close();

 private:
  static void on_connected(GObject* source, GAsyncResult* result, gpointer self);
  static void on_frame(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self);
  static void on_socket_closed(SoupWebsocketConnection* connection, gpointer self);
  void detach();

  struct Attempt {
    SignalClient* owner;  // cleared when the client closes before the socket is up
  };

  GLibLoop& loop_;
  MessageHandler on_message_;
  CloseHandler on_closed_;
  SoupSession* session_;
  GCancellable* cancellable_ = nullptr;
  Attempt* attempt_ = nullptr;
  SoupWebsocketConnection* connection_ = nullptr;
  std::function<void(std::optional<std::string>)> opened_;
  std::string shown_;
};

}  // namespace tovik_app
