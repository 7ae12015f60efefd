#include "server/transport/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tovik::transport {

namespace bhttp = boost::beast::http;

std::optional<unsigned> framing_refusal(const bhttp::request_header<>& header) {
  std::size_t length_fields = 0;
  bool length_is_list = false;
  bool has_transfer_encoding = false;
  std::size_t codings = 0;
  std::size_t chunked_codings = 0;
  bool last_is_chunked = false;
  for (const auto& field : header) {
    if (field.name() == bhttp::field::content_length) {
      ++length_fields;
      length_is_list = length_is_list || field.value().find(',') != boost::beast::string_view::npos;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      has_transfer_encoding = true;
      for (const auto coding : bhttp::token_list{field.value()}) {
        ++codings;
        last_is_chunked = boost::beast::iequals(coding, "chunked");
        if (last_is_chunked) ++chunked_codings;
      }
    }
  }
  if (has_transfer_encoding) {
    if (length_fields > 0 || header.version() < 11 || !last_is_chunked || chunked_codings > 1) return 400;
    if (codings > 1) return 501;
    return std::nullopt;
  }
  if (length_fields > 1 || length_is_list) return 400;
  return std::nullopt;
}

}  // namespace tovik::transport
