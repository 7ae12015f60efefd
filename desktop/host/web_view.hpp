#pragma once

// The web views of the host: one web context (persistent storage in the data folder's "webview",
// the asset scheme registered as secure and CORS-enabled) and a web view per window with the
// bridge installed.
//
//   WebKitWebContext* context = create_web_context(host);
//   WebKitWebView* view = create_web_view(host, context, "toast", /*transparent=*/true);
//   webkit_web_view_load_uri(view, page_uri("/toast").c_str());
//
// Navigation rules: the main frame stays on the asset origin; a page of any other origin is
// never committed, and http, https and mailto addresses (also those a page opens in a new window)
// go to the desktop's URL opener instead. Camera and microphone requests are granted only while
// the top frame shows a page of the asset origin; frames of other origins never get that far (the
// web view refuses them itself unless the page delegates the device to the frame, which the web
// client never does). Screen capture and other requests are refused.

#include <expected>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace tovik_app {

struct Host;

WebKitWebContext* create_web_context(Host& host);
WebKitWebView* create_web_view(Host& host, WebKitWebContext* context, std::string label, bool transparent);

// "tovik://localhost" followed by `path`.
std::string page_uri(std::string_view path);

// Hands `url` to the desktop's URL opener when it is an http, https or mailto address (no
// shell is involved); the error text otherwise.
std::expected<void, std::string> open_externally(std::string_view url);

}  // namespace tovik_app
