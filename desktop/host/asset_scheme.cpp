/*
 * Answers the web view's requests for the application's own pages from the embedded asset table.
 * serve checks the host, resolves the path, decompresses the body and hands it over as a stream
 * with its type and, for pages, the policy that start-up stored in the Host. Each failure finishes
 * the request with an error, so none is left unanswered.
 */
#include "desktop/host/asset_scheme.hpp"

#include <string>
#include <vector>

#include "desktop/core/assets.hpp"
#include "desktop/core/identity.hpp"
#include "desktop/core/log.hpp"
#include "desktop/host/host.hpp"

namespace tovik_app {
namespace {

void fail(WebKitURISchemeRequest* request, GQuark domain, int code, const char* message) {
  GError* error = g_error_new_literal(domain, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool for_asset_host(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(identity::asset_origin) + "/";
  return uri.starts_with(prefix) || uri == identity::asset_origin;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (!for_asset_host(request)) {
    fail(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of this application");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetTable& table = embedded_assets();
  const Asset* asset = resolve_asset(table, path != nullptr && *path != '\0' ? path : "/");
  if (asset == nullptr) {
    fail(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the application's pages are missing");
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    log_error("tovik_app", body.error());
    fail(request, G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
    return;
  }
  // Taken before the move on the next line empties body.
  const gsize size = body->size();
  auto* owned = new std::string(std::move(*body));
  // The bytes borrow the string's buffer instead of copying it, so the string is deleted only when
  // their last reference goes.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(content_type(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Looked up by the resolved asset's path, not the requested one, so a fallback to the main page
  // carries that page's policy.
  if (const auto policy = host.page_policies.find(asset->path); policy != host.page_policies.end()) {
    soup_message_headers_append(headers, "Content-Security-Policy", policy->second.c_str());
  }
  // Takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// The context keeps a bare pointer to host, which must outlive it.
void register_asset_scheme(WebKitWebContext* context, Host& host) {
  const std::string scheme(identity::asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &host, nullptr);
}

}  // namespace tovik_app
