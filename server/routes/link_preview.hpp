#pragma once

// Link previews and the image proxy: pages and images that users name, fetched by the server
// through the guarded outbound client (server/base/outbound_http.hpp) so that clients never contact
// the linked site themselves.
//
//   POST /link-preview {"url": text}  -> 200 with the preview object, or 200 null for none; 400
//                                        "URL is longer than 2048 bytes" before anything else is
//                                        done with it. Every outcome of a fetch (none included) is
//                                        cached for an hour under the canonical address without its
//                                        fragment, so differently written forms of one page share
//                                        an entry; the answer's "url" is the text its request gave.
//   GET /proxy-image?url=...          -> 200 with the image bytes, typed as their bytes show: only
//                                        PNG, JPEG, GIF, WebP and AVIF pass, whatever the outside
//                                        answer declared; 400 "Invalid URL" / "Not an image", 413
//                                        "Image too large", 502 "Failed to fetch image" / "Upstream
//                                        error" / "Failed to read image".
//
// Both fetch on the pool for outside calls, within their caps (server/base/outside_calls.hpp): past
// them 503 "Too many link previews at once; try again shortly" or "Too many images at once; try
// again shortly" with "retry-after". A cached preview needs no turn. A proxied image's fetch turn
// ends with its fetch; until its client has read it, the image holds a share of the images held
// for delivery (the same 503 past it), so clients that never read take no fetch from others.
//
// Addresses pass validate_url first; the request then goes to the canonical form of the address,
// never to the typed text, and the client's resolver and socket check refuse private addresses on
// every hop.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/ttl_cache.hpp"
#include "server/base/web_url.hpp"
#include "server/http/extract.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::link_preview {

// Longer addresses are refused before they are parsed, fetched or cached; the route reads no body
// that could hold more than one such address.
inline constexpr std::size_t max_url_bytes = 2048;
inline constexpr std::string_view url_too_long_text = "URL is longer than 2048 bytes";
inline constexpr std::size_t max_preview_body_bytes = 64 * 1024;
// At most this much of a page is read and examined.
inline constexpr std::size_t max_page_bytes = 262'144;
// Larger images are refused.
inline constexpr std::size_t max_image_bytes = 10'485'760;

// The bytes the proxy's type is judged from.
inline constexpr std::size_t sniffed_image_bytes = 64 * 1024;

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/avif" as the bytes show (libmagic);
// nothing for any other bytes, SVG and documents among them.
std::optional<std::string> proxied_image_type(std::string_view bytes);

// The address of a user-supplied URL when it may be fetched: an absolute http(s) URL (WHATWG
// parsing) whose host is not "localhost", does not end with ".local", and is no private IP literal.
std::optional<WebUrl> validate_url(std::string_view text);

// "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", each replaced over the whole text in that order.
std::string decode_entities(std::string_view text);

// The text of the first title element, trimmed of white space and entity-decoded; nothing when there
// is none or it is empty. Tags match without regard to ASCII case.
std::optional<std::string> extract_title(std::string_view page);

// The content attribute of the meta tag whose property (or else name) attribute is `key`, in double
// or single quotes, entity-decoded and trimmed; nothing when absent or empty. The "<meta" must start
// at most 200 bytes before the matching attribute.
std::optional<std::string> extract_meta_content(std::string_view page, std::string_view key);

// The preview of a page: title from "og:title" or the title element, description from
// "og:description" or "description", image and site name from "og:image" and "og:site_name";
// nothing when it has neither title nor description.
std::optional<LinkPreviewData> preview_from_page(std::string_view url, std::string_view page);

// {"url", "title", "description", "image_url", "site_name"} in that order, absent values as null.
std::string preview_json(const LinkPreviewData& preview);

struct ProxyImageQuery {
  std::string url;
  static std::expected<ProxyImageQuery, std::string> from_query(const http::QueryReader& reader);
};

// The preview of one page: GET of the canonical address (the first 262144 bytes at most, nothing at
// all of an answer that is not a 2xx "text/html" one), then preview_from_page under `url_text`.
std::optional<LinkPreviewData> fetch_preview(const OutboundHttp& client, const WebUrl& url, std::string_view url_text);

// POST /link-preview
http::Response fetch_link_preview(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /proxy-image
http::Response proxy_image(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::link_preview
