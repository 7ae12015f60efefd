/*
 * Fetches pages and images from outside addresses for signed-in users and answers with a small
 * preview object or with the image bytes. Both handlers pass the address through validate_url and
 * take a turn for outside calls before they use the shared HTTP client. For a preview,
 * fetch_preview hands the page to preview_from_page, which searches the text for tags without
 * building a document tree, and the outcome goes into the shared cache. For an image, the bytes
 * must pass proxied_image_type before they are sent on. Turns and shares are held by local
 * objects, so an early return gives them back.
 */
#include "server/routes/link_preview.hpp"

#include <algorithm>

#include "server/base/text.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/storage.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/outside_calls.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"

namespace tovik::routes::link_preview {
namespace {

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original text. The extractors below rely on this to search one and cut from the other.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Makes one pass and does not rescan what it inserted: replacing "&amp;" by "&" turns "&amp;amp;"
// into "&amp;". `from` must not be empty, or `start` would never advance and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (auto found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    out.append(text, start, found - start).append(to);
    start = found + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// In UTF-8 the bytes after the first of a character have the top bits 10: 0xA9 masks to 0x80 and
// is one, 0xC3 masks to 0xC0 and starts a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The value of `content=` followed by `quote` in a tag, decoded and trimmed; nothing when absent,
// unclosed or empty.
std::optional<std::string> content_attribute(std::string_view tag, std::string_view lowered_tag, char quote) {
  const std::string needle = std::string("content=") + quote;
  const auto found = lowered_tag.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + needle.size();
  // The needle is found in the lowered tag, but the value is cut from the original so that its
  // capitals survive. It ends at the next quote of the same kind, so a value in double quotes may
  // contain an apostrophe.
  const auto end = tag.find(quote, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string decoded = decode_entities(tag.substr(start, end - start));
  const auto trimmed = text::trim_white_space(decoded);
  // A blank value counts as absent, which lets the callers fall back to another source.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The answer's first Content-Type value; "" when absent or not visible ASCII.
std::string first_content_type(const std::vector<OutboundHeader>& headers) {
  for (const auto& field : headers) {
    // An exact comparison, so the client has to deliver header names in lower case. The first
    // match decides: if its value is not visible ASCII, a later Content-Type is not consulted.
    if (field.name != "content-type") continue;
    const bool visible = std::all_of(field.value.begin(), field.value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b >= 0x20 && b < 0x7f) || b == '\t';
    });
    return visible ? field.value : std::string();
  }
  return {};
}

// Looks for the type anywhere in the value, so parameters as in "text/html; charset=utf-8" do no
// harm.
bool is_html(std::string_view content_type) { return content_type.find("text/html") != std::string_view::npos; }

// The fallback does not start with "image/", so an answer without a usable Content-Type is refused
// by proxy_image.
std::string image_content_type(const std::vector<OutboundHeader>& headers) {
  std::string type = first_content_type(headers);
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace

std::optional<std::string> proxied_image_type(std::string_view bytes) {
  // substr stops at the end of the bytes, so an image shorter than the limit is judged whole.
  std::string type = sniff_media_type(bytes.substr(0, sniffed_image_bytes));
  const bool raster = type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp" ||
                      type == "image/avif";
  if (!raster) return std::nullopt;
  return type;
}

std::optional<WebUrl> validate_url(std::string_view text) {
  auto url = WebUrl::parse(text);
  if (!url) return std::nullopt;
  // These comparisons are exact and count on WHATWG parsing, which lowers the host: "LOCALHOST"
  // arrives as "localhost". Names are not resolved here; only an IP literal is tested against the
  // private ranges.
  if (url->host == "localhost" || url->host.ends_with(".local")) return std::nullopt;
  if (const auto ip = url->ip(); ip && is_private_ip(*ip)) return std::nullopt;
  return url;
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

std::optional<std::string> extract_title(std::string_view page) {
  const std::string lowered = ascii_lowered(page);
  const auto open = lowered.find("<title");
  if (open == std::string::npos) return std::nullopt;
  // The search starts after the six characters of "<title", so attributes in the tag are skipped.
  // In "<title>Hi</title>" tag_end is 6 and close is 9, which cuts 2 characters from offset 7.
  const auto tag_end = lowered.find('>', open + 6);
  if (tag_end == std::string::npos) return std::nullopt;
  const auto close = lowered.find("</title>", tag_end + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string title = decode_entities(text::trim_white_space(page.substr(tag_end + 1, close - tag_end - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

// `key` must be in lower case, since it is searched for in the lowered page. The first occurrence
// of each pattern is examined, property before name. A tag without a usable content value lets the
// next pattern try, but a missing "<meta" or ">" ends the search with nothing.
std::optional<std::string> extract_meta_content(std::string_view page, std::string_view key) {
  const std::string lowered = ascii_lowered(page);
  const std::string patterns[] = {
      "property=\"" + std::string(key) + "\"", "property='" + std::string(key) + "'",
      "name=\"" + std::string(key) + "\"", "name='" + std::string(key) + "'"};
  for (const auto& pattern : patterns) {
    const auto at = lowered.find(pattern);
    if (at == std::string::npos) continue;
    // For a match at 500 the window starts at 300, for one at 120 it starts at 0. A start inside a
    // UTF-8 character is moved back to that character's first byte.
    std::size_t window = at > 200 ? at - 200 : 0;
    while (window > 0 && is_continuation_byte(page[window])) --window;
    // rfind takes the "<meta" nearest before the attribute, so earlier meta tags within the window
    // are passed over.
    const auto meta = std::string_view(lowered).substr(window, at - window).rfind("<meta");
    if (meta == std::string_view::npos) return std::nullopt;
    const std::size_t tag_start = window + meta;
    const auto tag_end = page.find('>', tag_start);
    if (tag_end == std::string_view::npos) return std::nullopt;
    const std::string_view tag = page.substr(tag_start, tag_end - tag_start + 1);
    const std::string_view lowered_tag = std::string_view(lowered).substr(tag_start, tag.size());
    if (auto value = content_attribute(tag, lowered_tag, '"')) return value;
    if (auto value = content_attribute(tag, lowered_tag, '\'')) return value;
  }
  return std::nullopt;
}

std::optional<LinkPreviewData> preview_from_page(std::string_view url, std::string_view page) {
  auto og_title = extract_meta_content(page, "og:title");
  auto og_description = extract_meta_content(page, "og:description");
  auto og_image = extract_meta_content(page, "og:image");
  auto og_site_name = extract_meta_content(page, "og:site_name");
  // extract_meta_content gives nothing for a blank value, so an empty og:title falls back to the
  // title element just as a missing one does.
  auto title = og_title ? std::move(og_title) : extract_title(page);
  auto description = og_description ? std::move(og_description) : extract_meta_content(page, "description");
  // An image or a site name alone does not make a preview.
  if (!title && !description) return std::nullopt;
  return LinkPreviewData{std::string(url), std::move(title), std::move(description), std::move(og_image),
                         std::move(og_site_name)};
}

std::string preview_json(const LinkPreviewData& preview) { return json::to_json(preview); }

std::expected<ProxyImageQuery, std::string> ProxyImageQuery::from_query(const http::QueryReader& reader) {
  auto url = reader.text("url");
  if (!url) return std::unexpected(std::move(url.error()));
  return ProxyImageQuery{std::move(*url)};
}

std::optional<LinkPreviewData> fetch_preview(const OutboundHttp& client, const WebUrl& url, std::string_view url_text) {
  OutboundRequest request;
  request.url = url.href();
  request.max_body_bytes = max_page_bytes;
  request.keep_prefix = true;
  // Decides from the status and headers whether the body is wanted. The same conditions are tested
  // again after send, because an answer whose body was declined can still come back.
  request.wants_body = [](long status, const std::vector<OutboundHeader>& headers) {
    return status >= 200 && status <= 299 && is_html(first_content_type(headers));
  };
  const auto answer = client.send(request);
  if (!answer || !answer->success() || !is_html(first_content_type(answer->headers))) return std::nullopt;
  // A cut page is accepted, as the tags sought usually stand near its start; any other incomplete
  // body gives no preview.
  if (answer->body_outcome != BodyOutcome::complete && answer->body_outcome != BodyOutcome::cut) return std::nullopt;
  return preview_from_page(url_text, answer->text());
}

http::Response fetch_link_preview(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::LinkPreviewRequest>(request);
  if (!body) return std::move(body.error());

  if (body->url.size() > max_url_bytes) return http::json_error(400, url_too_long_text);
  const auto url = validate_url(body->url);
  // An address that may not be fetched is answered like a page without a preview, not with an
  // error.
  if (!url) return http::json_text(200, "null");
  const std::string key = url->request_url();
  // The outcome is an optional within an optional: the outer one is empty when the cache has no
  // entry, the inner one when a fetch is known to have given no preview.
  auto outcome = state.link_preview_cache->get(key);
  if (!outcome) {
    // A turn is taken only on a miss and lasts until the end of this block. A refused turn returns
    // before the insert, so a busy moment is not remembered as a missing preview.
    auto turn = begin_outside_call(state, OutsideCall::link_preview, caller.user_id);
    if (!turn) return http::refusal_response(turn.error());
    // Stored with an empty address, because requests that write the address differently share the
    // entry; each answer gets its own request's text below.
    outcome = fetch_preview(*state.http_client, *url, "");
    state.link_preview_cache->insert(key, *outcome);
  }
  if (!*outcome) return http::json_text(200, "null");
  (*outcome)->url = std::move(body->url);
  return http::json_text(200, preview_json(**outcome));
}

http::Response proxy_image(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto query = http::read_query<ProxyImageQuery>(request);
  if (!query) return std::move(query.error());

  const auto url = validate_url(query->url);
  if (!url) return http::json_error(400, "Invalid URL");
  // The answer's share of the images held for delivery comes first: nothing is fetched that could
  // not be held. The fetch turn itself ends with this handler.
  auto delivery = state.outside_calls->try_enter(OutsideCall::image_delivery, caller.user_id);
  if (!delivery) return http::refusal_response(delivery.error());
  auto turn = begin_outside_call(state, OutsideCall::image_proxy, caller.user_id);
  if (!turn) return http::refusal_response(turn.error());
  // keep_prefix is not set here, unlike for pages: part of an image is of no use, so one over the
  // limit is reported as too_large.
  OutboundRequest fetch;
  fetch.url = url->href();
  fetch.max_body_bytes = max_image_bytes;
  fetch.wants_body = [](long status, const std::vector<OutboundHeader>& headers) {
    return status >= 200 && status <= 299 && image_content_type(headers).starts_with("image/");
  };
  auto answer = state.http_client->send(fetch);
  if (!answer) return http::json_error(502, "Failed to fetch image");
  if (!answer->success()) return http::json_error(502, "Upstream error");
  // Must precede the body checks: a body declined by wants_body was never read, and its outcome
  // would otherwise hide the real reason.
  if (!image_content_type(answer->headers).starts_with("image/")) return http::json_error(400, "Not an image");
  if (answer->body_outcome == BodyOutcome::too_large) return http::json_error(413, "Image too large");
  if (answer->body_outcome != BodyOutcome::complete) return http::json_error(502, "Failed to read image");
  const auto type = proxied_image_type(answer->body);
  if (!type) return http::json_error(400, "Not an image");

  http::Response image;
  // The type found in the bytes replaces the declared one, and nosniff tells browsers to keep to
  // it. `private` keeps the image out of shared caches, for 86400 seconds, a day, in the browser's
  // own. The sandbox policy stops scripts if the answer is opened as a document.
  image.headers.set("content-type", *type);
  image.headers.set("cache-control", "private, max-age=86400");
  image.headers.set("x-content-type-options", "nosniff");
  image.headers.set("content-security-policy", "sandbox");
  // The delivery share lasts until the bytes are delivered, so its cap bounds the images held.
  image.source = std::make_shared<MemorySource>(std::move(answer->body),
                                                std::make_shared<OutsideCalls::Turn>(std::move(*delivery)));
  return image;
}

namespace {

// Both handlers wait for an outside server, so they run apart from the other routes.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/link-preview", .signed_in = &fetch_link_preview,
     .body_limit = max_preview_body_bytes, .runs = http::Runs::outside},
    {.method = http::Method::get, .pattern = "/proxy-image", .signed_in = &proxy_image, .runs = http::Runs::outside},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::link_preview
