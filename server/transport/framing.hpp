#pragma once

// What a request's head alone decides, checked before any body byte is read; the answer is a bare
// status and the connection closes behind it.
//
//   if (auto refusal = head_refusal(parser.get())) {
//     co_await write_bare_answer(stream, *refusal);  // then close: the rest of the stream is unframed
//   }
//
//   - 505: an HTTP major version other than 1 that the parser took (the connection answers 505 for
//     the others on the request line); a later 1.x minor version is served as 1.1;
//   - 400: an HTTP/1.1 request without a Host field, or any request with more than one.
//
// A body is framed by exactly one Content-Length value or by Transfer-Encoding "chunked" alone. Any
// other combination lets a client and a proxy disagree on where the next request starts, so the
// request is refused and the connection closed:
//   - 400: Transfer-Encoding whose last coding is not "chunked", "chunked" given twice, Transfer-
//     Encoding together with Content-Length, Transfer-Encoding on an HTTP/1.0 request, Content-Length
//     given more than once or as a list;
//   - 501: a coding other than "chunked" before the final "chunked" (none is implemented).
//
// A target in absolute form ("http://host/path?query", as sent to a proxy) is served as its path and
// query: origin_form gives that, and any other target unchanged.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::transport {

std::optional<unsigned> head_refusal(const boost::beast::http::request_header<>& header);

std::string origin_form(std::string_view target);

}  // namespace tovik::transport
