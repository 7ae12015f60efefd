/*
 * Connects the embedded pages with the native command table. install_bridge injects a script that
 * defines window.__TOVIK_HOST__ and registers the message handler behind it. A call travels from
 * invoke to on_message, which checks the page's address and the process token before dispatch_call
 * gets the command and a reply to answer later. Events go the other way: emit_event evaluates a
 * call of __dispatch in the page.
 */
#include "desktop/host/bridge.hpp"

#include <sodium.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "desktop/core/identity.hpp"
#include "desktop/core/log.hpp"
#include "desktop/host/dispatch.hpp"
#include "desktop/host/host.hpp"

namespace tovik_app {
namespace {

// bridge_script fills in the two placeholders. The script stops in frames and on other origins,
// and it keeps the token in its closure, off the host object. Arguments are sent as JSON text,
// with 'null' for what JSON cannot express, such as a function. Each listen call adds its own
// entry object, so one function registered twice is called twice and removed separately.
// __dispatch walks a copy of the set, so handlers may unsubscribe while it runs, and one that
// throws does not stop the rest.
constexpr std::string_view script_template = R"js((() => {
  'use strict';
  if (window.top !== window || location.origin !== '@ORIGIN@') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovik;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = '@TOKEN@';
  const listeners = new Map();
  const host = {
    invoke(command, args) {
      let encoded;
      try {
        encoded = JSON.stringify(args === undefined ? null : args);
      } catch (error) {
        return Promise.reject(new Error(String(command) + ': the arguments cannot be sent'));
      }
      return post({ token, command: String(command), args: encoded === undefined ? 'null' : encoded })
        .then((answer) => (typeof answer === 'string' ? JSON.parse(answer) : null));
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') throw new TypeError('listen needs a function');
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { handler };
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
  };
  Object.defineProperty(host, '__dispatch', {
    value(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.handler(payload);
        } catch (error) {
          console.error('[host] listener for ' + event + ' failed:', error);
        }
      }
    },
  });
  Object.freeze(host);
  Object.defineProperty(window, '__TOVIK_HOST__', { value: host, enumerable: false, configurable: false, writable: false });
})();
)js";

// The search resumes behind the inserted text, so a replacement that contains the placeholder
// cannot loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// 32 random bytes become 64 hex digits, and the buffer has one more place for the terminating
// zero.
std::string new_token() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// Made once, on first use, and shared by all views of the process. sodium_init has to come before
// the random bytes are drawn; without it there is no token, so the process aborts.
const std::string& process_token() {
  static const std::string token = [] {
    if (sodium_init() < 0) std::abort();
    return new_token();
  }();
  return token;
}

struct BridgeTarget {
  Host* host;
  WebKitWebView* view;
  std::string label;
};

// A missing member and one of another type both give an empty text, which as a token fails the
// length check in on_message.
std::string text_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

void refuse(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_return_error_message(reply, "refused: this page may not use the desktop host");
}

// Returning TRUE tells WebKit that the message is handled, whether refused at once or answered
// later through the Reply.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  // Asked anew for each message, because the view may have navigated since the script was
  // installed.
  const char* uri = webkit_web_view_get_uri(target->view);
  if (!jsc_value_is_object(value) || uri == nullptr || !is_asset_uri(uri)) {
    refuse(reply);
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  boost::system::error_code ec;
  const boost::json::value message = boost::json::parse(json ? json : "", ec);
  g_free(json);
  if (ec || !message.is_object()) {
    refuse(reply);
    return TRUE;
  }
  const auto& object = message.get_object();
  const std::string token = text_member(object, "token");
  const std::string& expected = process_token();
  // sodium_memcmp needs equal lengths, so these are compared first; its running time does not
  // depend on where the bytes differ.
  if (token.size() != expected.size() || sodium_memcmp(token.data(), expected.data(), expected.size()) != 0) {
    refuse(reply);
    return TRUE;
  }
  // The arguments are JSON text inside the JSON message, hence a second parse. Unreadable text
  // becomes null and the call still goes to dispatch.
  boost::json::value args = boost::json::parse(text_member(object, "args"), ec);
  if (ec) args = nullptr;
  // The extra reference keeps the reply alive after this handler returns, so a command may answer
  // later.
  dispatch_call(*target->host, target->label, text_member(object, "command"), std::move(args),
                Reply(webkit_script_message_reply_ref(reply), jsc_value_get_context(value)));
  return TRUE;
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(script_template);
  replace_all(script, "@ORIGIN@", identity::asset_origin);
  replace_all(script, "@TOKEN@", token);
  return script;
}

bool is_asset_uri(std::string_view uri) {
  if (!uri.starts_with(identity::asset_origin)) return false;
  const std::string_view rest = uri.substr(identity::asset_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The view is kept as a bare pointer, so it must live as long as the manager can deliver messages.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, Host& host, std::string label) {
  const std::string script = bridge_script(process_token());
  const std::string allowed = std::string(identity::asset_origin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tovik", nullptr);
  auto* target = new BridgeTarget{&host, view, std::move(label)};
  // GLib calls the deleter when the handler is disconnected or the manager goes away, which frees
  // the target.
  g_signal_connect_data(manager, "script-message-with-reply-received::tovik", G_CALLBACK(on_message), target,
                        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
                        GConnectFlags{});
}

// An event is dropped silently while the view has no page or shows a foreign one; nothing is
// queued for later.
void emit_event(WebKitWebView* view, std::string_view event, const boost::json::value& payload) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_asset_uri(uri)) return;
  // Serializing the name as JSON also quotes and escapes it for the script. The leading test skips
  // a page in which the bridge script has not run.
  const std::string script = "window.__TOVIK_HOST__ && window.__TOVIK_HOST__.__dispatch(" +
                             boost::json::serialize(boost::json::value(event)) + ", " +
                             boost::json::serialize(payload) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tovik_app
