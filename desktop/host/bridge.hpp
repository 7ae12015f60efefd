#pragma once

// The bridge between the pages and the host: a script injected at document start into the top
// frame of pages from the asset origin, defining
//
//   window.__TOVIK_HOST__ = {
//     invoke(command, args) -> Promise   // resolves with the command's JSON result, rejects with
//                                        // an Error whose message is the command's error text
//     listen(event, handler) -> unlisten // handler(payload) for every host event of that name
//   }
//
// over a script-message handler with replies ("tovik"). Every message carries the per-process
// token that only the injected script holds; the host answers a message only when the token
// matches and the sending web view shows a page of the asset origin. Frames of other origins (an
// embedded video, say) never receive the script, cannot read the token, and are refused.
// Host events are delivered by evaluating a call of the object's hidden dispatcher in the page.
//
//   install_bridge(content_manager, host, label);     // once per web view, before it loads
//   emit_event(web_view, "tovik://toast", payload);    // main thread

#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <webkit2/webkit2.h>

namespace tovik_app {

struct Host;

// The injected script for `token`.
std::string bridge_script(std::string_view token);

// Adds the script and the message handler to `manager`; messages are answered for the window
// `label` (the caller a command sees).
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, Host& host, std::string label);

void emit_event(WebKitWebView* view, std::string_view event, const boost::json::value& payload);

// Whether a web view showing `uri` may use the bridge: a page of the asset origin.
bool is_asset_uri(std::string_view uri);

}  // namespace tovik_app
