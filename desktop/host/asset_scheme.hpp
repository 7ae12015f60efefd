#pragma once

// Serves the embedded web client under "tovik://localhost/": each request path goes through
// resolve_asset (exact file, else the page of that name, else the main page), the body is
// decompressed from the asset table, and pages carry the content security policy (the built-in
// directives, the hashes of all scripts and the page's own inline scripts) as a response header.
// Requests for any other host of the scheme are answered with an error.
//
// Bodies go out plain: the web view hands a custom scheme's body to the page as it is (a body
// sent as Brotli with "Content-Encoding: br" reaches the page undecoded, and the script does not
// run), nothing crosses a network here, and it asks for every file again at each page load
// whatever its Cache-Control says, so neither an encoding nor cache lifetimes would save anything.
// Decompressing the whole client takes about 21 ms.

#include <webkit2/webkit2.h>

namespace tovik_app {

struct Host;

void register_asset_scheme(WebKitWebContext* context, Host& host);

}  // namespace tovik_app
