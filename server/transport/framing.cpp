/*
 * Judges a request by its head alone and reduces its target to a path and query. head_refusal
 * checks the version, then Host, then the body framing, and returns the status of the first check
 * that fails, or nothing. origin_form works separately, on the target text only.
 */
#include "server/transport/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tovik::transport {

namespace bhttp = boost::beast::http;

namespace {

std::optional<unsigned> framing_refusal(const bhttp::request_header<>& header) {
  std::size_t length_fields = 0;
  bool length_is_list = false;
  bool has_transfer_encoding = false;
  std::size_t codings = 0;
  std::size_t chunked_codings = 0;
  bool last_is_chunked = false;
  // The whole header is tallied before judging, because codings may be spread over repeated fields
  // and Content-Length may come before or after them.
  for (const auto& field : header) {
    if (field.name() == bhttp::field::content_length) {
      ++length_fields;
      length_is_list = length_is_list || field.value().find(',') != boost::beast::string_view::npos;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      has_transfer_encoding = true;
      for (const auto coding : bhttp::token_list{field.value()}) {
        ++codings;
        // Overwritten for each coding, so after the loop it describes the final one.
        last_is_chunked = boost::beast::iequals(coding, "chunked");
        if (last_is_chunked) ++chunked_codings;
      }
    }
  }
  if (has_transfer_encoding) {
    if (length_fields > 0 || header.version() < 11 || !last_is_chunked || chunked_codings > 1) return 400;
    // "gzip, chunked" counts two codings with chunked last and ends here; "chunked, gzip" already
    // got 400 above.
    if (codings > 1) return 501;
    return std::nullopt;
  }
  if (length_fields > 1 || length_is_list) return 400;
  return std::nullopt;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && boost::beast::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<unsigned> head_refusal(const bhttp::request_header<>& header) {
  // The version is major times ten plus minor: 11 passes, 20 gives 505.
  if (header.version() / 10 != 1) return 505;
  const std::size_t hosts = header.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return 400;
  return framing_refusal(header);
}

std::string origin_form(std::string_view target) {
  std::string_view rest;
  if (starts_with_ignoring_case(target, "http://")) {
    rest = target.substr(7);
  } else if (starts_with_ignoring_case(target, "https://")) {
    rest = target.substr(8);
  } else {
    return std::string(target);
  }
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  // A rest of "host?a=1" has no path, so it becomes "/?a=1".
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace tovik::transport
