/*
 * Lets a test drive the application over a Unix socket, one JSON line per request and one per
 * answer. start_test_control opens the socket, on_incoming makes a Session for each connection,
 * and read_next, on_line and handle then pass that Session round in a loop. The next line is asked
 * for only after the current one is answered, so answers keep the order of the requests. A script
 * finishes later, and on_script_done answers it and resumes the loop. Without TOVIK_TEST_HOOKS
 * only an empty start_test_control is built, so callers need no condition of their own.
 */
#include "desktop/host/test_control.hpp"

#if defined(TOVIK_TEST_HOOKS)

#include <gio/gio.h>
#include <unistd.h>
#include <gio/gunixsocketaddress.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "desktop/core/test_hooks.hpp"
#include "desktop/core/log.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/windows.hpp"

// Last: the X11 headers define macros (Bool, Status, None) that clash with the ones above.
#include <gdk/gdkx.h>

namespace tovik_app {
namespace {

// State of one connection. The host is borrowed; connection and input are references the session
// owns until on_line drops them. Only one asynchronous operation at a time holds the pointer, so
// deleting the session there leaves no other callback with it.
struct Session {
  Host* host;
  GSocketConnection* connection;
  GDataInputStream* input;
};

void read_next(Session* session);

void answer(Session* session, const boost::json::value& reply) {
  // The serializer escapes line breaks inside strings, so the newline added here is the only one
  // and marks the end of the answer.
  const std::string line = boost::json::serialize(reply) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(session->connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void answer_error(Session* session, std::string text) {
  answer(session, boost::json::object{{"ok", false}, {"error", std::move(text)}});
}

struct Pending {
  Session* session;
};

// Sends exactly one answer for the script, then starts the next read. A null value means the
// script threw or its promise was rejected.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer_error(pending->session, error != nullptr ? error->message : "script failed");
    if (error != nullptr) g_error_free(error);
  } else {
    // undefined has no JSON form, so it is answered as null. Text that does not parse gives null
    // as well, still with "ok": true, because the script itself ran.
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    boost::system::error_code ec;
    boost::json::value parsed = json ? boost::json::parse(json, ec) : boost::json::value(nullptr);
    g_free(json);
    g_object_unref(value);
    answer(pending->session, boost::json::object{{"ok", true}, {"value", ec ? boost::json::value(nullptr) : parsed}});
  }
  read_next(pending->session);
  delete pending;
}

// Every path must lead to one answer and one read_next, either here or in on_script_done. Without
// the read the connection falls silent; with two, the second read would start while the first is
// outstanding, which GIO refuses.
void handle(Session* session, std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value request = boost::json::parse(line, ec);
  if (ec || !request.is_object()) {
    answer_error(session, "not a JSON object");
    return read_next(session);
  }
  const auto& object = request.get_object();
  const auto* window = object.if_contains("window");
  // A request whose "window" is missing or not a string goes to the main window.
  const std::string label = window && window->is_string() ? std::string(window->get_string()) : "main";
  Windows& windows = *session->host->windows;
  // An "op" other than "xid" is not an error here: the request falls through and is treated as a
  // script.
  if (const auto* op = object.if_contains("op"); op && op->is_string() && op->get_string() == "xid") {
    GtkWindow* gtk_window = windows.window(label);
    GdkWindow* gdk = gtk_window ? gtk_widget_get_window(GTK_WIDGET(gtk_window)) : nullptr;
    // A window that does not exist and one that has no GDK window yet both answer null with "ok":
    // true.
    if (gdk == nullptr) {
      answer(session, boost::json::object{{"ok", true}, {"value", nullptr}});
    } else {
      answer(session, boost::json::object{{"ok", true}, {"value", static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk))}});
    }
    return read_next(session);
  }
  WebKitWebView* view = windows.view(label);
  const auto* script = object.if_contains("script");
  if (view == nullptr || script == nullptr || !script->is_string()) {
    answer_error(session, "no such window or no script");
    return read_next(session);
  }
  const std::string body(script->get_string());
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done, new Pending{session});
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<Session*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // Null means the other side closed, the read failed or the line was not valid UTF-8. Each of
  // these ends the connection, and this is the one place where a session is freed.
  if (line == nullptr) {
    g_object_unref(session->input);
    g_object_unref(session->connection);
    delete session;
    return;
  }
  const std::string text(line, length);
  g_free(line);
  handle(session, text);
}

void read_next(Session* session) {
  g_data_input_stream_read_line_async(session->input, G_PRIORITY_DEFAULT, nullptr, on_line, session);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // The service drops its own reference when this handler returns, so the session takes one to
  // keep the connection open.
  auto* session = new Session{static_cast<Host*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
  session->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(session);
  return TRUE;
}

}  // namespace

void start_test_control(Host& host) {
  const auto path = test_hooks::value("TOVIK_TEST_CONTROL_SOCKET");
  if (!path) return;
  // A restarted host finds the socket its previous run left behind.
  ::unlink(path->c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path->c_str());
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    log_error("tovik_app", std::string("test control socket: ") + (error ? error->message : "failed"));
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(address);
  // The handler receives a bare pointer to the host, which therefore has to outlive the service.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &host);
  g_socket_service_start(service);
}

}  // namespace tovik_app

#else

namespace tovik_app {

void start_test_control(Host&) {}

}  // namespace tovik_app

#endif
