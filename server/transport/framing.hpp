#pragma once

// How a request's body is framed, checked on its header before any body byte is read.
//
//   if (auto refusal = framing_refusal(parser.get())) {
//     co_await write_bare_answer(stream, *refusal);  // then close: the rest of the stream is unframed
//   }
//
// A body is framed by exactly one Content-Length value or by Transfer-Encoding "chunked" alone. Any
// other combination lets a client and a proxy disagree on where the next request starts, so the
// request is refused and the connection closed:
//   - 400: Transfer-Encoding whose last coding is not "chunked", "chunked" given twice, Transfer-
//     Encoding together with Content-Length, Transfer-Encoding on an HTTP/1.0 request, Content-Length
//     given more than once or as a list;
//   - 501: a coding other than "chunked" before the final "chunked" (none is implemented).

#include <boost/beast/http/message.hpp>
#include <optional>

namespace tovik::transport {

std::optional<unsigned> framing_refusal(const boost::beast::http::request_header<>& header);

}  // namespace tovik::transport
