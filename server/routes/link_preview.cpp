#include "server/routes/link_preview.hpp"

#include <algorithm>

#include "server/auth/text.hpp"
#include "shared/json/writer.hpp"

namespace tovik::routes::link_preview {
namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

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

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The value of `content=` followed by `quote` in a tag, decoded and trimmed; nothing when absent,
// unclosed or empty.
std::optional<std::string> content_attribute(std::string_view tag, std::string_view lowered_tag, char quote) {
  const std::string needle = std::string("content=") + quote;
  const auto found = lowered_tag.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + needle.size();
  const auto end = tag.find(quote, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string decoded = decode_entities(tag.substr(start, end - start));
  const auto trimmed = auth::trim_white_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<WebUrl> validate_url(std::string_view text) {
  auto url = WebUrl::parse(text);
  if (!url) return std::nullopt;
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
  const auto tag_end = lowered.find('>', open + 6);
  if (tag_end == std::string::npos) return std::nullopt;
  const auto close = lowered.find("</title>", tag_end + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string title = decode_entities(auth::trim_white_space(page.substr(tag_end + 1, close - tag_end - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> extract_meta_content(std::string_view page, std::string_view key) {
  const std::string lowered = ascii_lowered(page);
  const std::string patterns[] = {
      "property=\"" + std::string(key) + "\"", "property='" + std::string(key) + "'",
      "name=\"" + std::string(key) + "\"", "name='" + std::string(key) + "'"};
  for (const auto& pattern : patterns) {
    const auto at = lowered.find(pattern);
    if (at == std::string::npos) continue;
    std::size_t window = at > 200 ? at - 200 : 0;
    while (window > 0 && is_continuation_byte(page[window])) --window;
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
  auto title = og_title ? std::move(og_title) : extract_title(page);
  auto description = og_description ? std::move(og_description) : extract_meta_content(page, "description");
  if (!title && !description) return std::nullopt;
  return LinkPreviewData{std::string(url), std::move(title), std::move(description), std::move(og_image),
                         std::move(og_site_name)};
}

std::string preview_json(const LinkPreviewData& preview) {
  std::string out;
  json::Writer writer(out);
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    writer.plain_key(key);
    if (value) writer.string(*value);
    else writer.null_value();
  };
  writer.begin_object();
  writer.plain_key_string("url", preview.url);
  optional_text("title", preview.title);
  optional_text("description", preview.description);
  optional_text("image_url", preview.image_url);
  optional_text("site_name", preview.site_name);
  writer.end_object();
  return out;
}

http::Response fetch_link_preview(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response proxy_image(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/link-preview", .signed_in = &fetch_link_preview},
    {.method = http::Method::get, .pattern = "/proxy-image", .signed_in = &proxy_image},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::link_preview
