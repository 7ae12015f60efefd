#pragma once

// Reader of "multipart/form-data" bodies (RFC 7578 over the RFC 2046 framing), part by part in the
// order sent. Part bodies are views into the buffered request body: nothing is copied, so a 25 MiB
// file costs no memory beyond the body itself.
//
//   multipart::Reader parts(request.body, boundary);
//   while (true) {
//     auto head = parts.next_part();
//     if (!head) return refuse("Failed to parse multipart data");   // framing broken
//     if (!*head) break;                                            // closing delimiter reached
//     if ((*head)->name != "file") continue;                        // skipped without being read
//     auto bytes = parts.body();                                    // view into the request body
//     if (!bytes) return refuse("Failed to read file");             // body cut off
//   }
//
// A route's own form fields that are text read with text_value(parts); http::read_multipart_body
// (extract.hpp) opens the reader on a request.
//
// Framing: an optional preamble, then "--<boundary>" lines (transport padding of spaces and tabs
// allowed before the CRLF), each followed by header lines, an empty line and the part's bytes up to
// CRLF "--<boundary>"; "--<boundary>--" closes the body and anything after it is ignored. Header
// lines end with CRLF; a line starting with a space or tab continues the previous one. Every part
// must carry `Content-Disposition: form-data` with a `name` parameter; values are tokens or quoted
// strings (`\"` and `\\` are escapes inside quotes, any other backslash is kept, as browsers send
// Windows paths). A part without that header or without a name breaks the framing: the reader then
// stays failed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::http::multipart {

struct PartHead {
  std::string name;
  std::optional<std::string> filename;      // the disposition's "filename" parameter, as sent
  std::optional<std::string> content_type;  // the part's own Content-Type field
};

struct Error {
  enum class Kind : std::uint8_t {
    no_delimiter,   // the boundary never starts a line
    truncated,      // the body ends inside a delimiter line, a header block or a part
    bad_delimiter,  // a boundary followed by something other than padding and CRLF or "--"
    bad_header,     // a header line without a colon, or an unreadable Content-Disposition
    no_name,        // no Content-Disposition, not "form-data", or no name
  };
  Kind kind;
  std::size_t offset;  // where in the body the reader stopped
};

std::string_view describe(Error::Kind kind);

class Reader {
 public:
  // `body` must outlive the reader and every view it gives.
  Reader(std::string_view body, std::string_view boundary);

  // A reader that fails at its first part (a body the transport could not buffer).
  static Reader failed();

  // The head of the next part, skipping whatever of the current part was not read; nothing once the
  // closing delimiter is reached. After an error every further call repeats it.
  std::expected<std::optional<PartHead>, Error> next_part();

  // The bytes of the part whose head next_part gave last; an error when the body ends before the
  // part's closing delimiter. Can be called more than once.
  std::expected<std::string_view, Error> body();

 private:
  Reader() = default;

  enum class State : std::uint8_t { start, in_part, done, failed };

  std::expected<void, Error> find_first_delimiter();
  // At the byte after "--<boundary>": the closing "--" or padding and CRLF.
  std::expected<bool, Error> finish_delimiter_line();
  std::expected<PartHead, Error> read_head();
  std::expected<std::size_t, Error> find_part_end();
  Error fail(Error::Kind kind, std::size_t offset);

  std::string_view body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::size_t pos_ = 0;
  std::size_t part_start_ = 0;
  std::optional<std::size_t> part_end_;
  State state_ = State::start;
  Error error_{Error::Kind::truncated, 0};
};

// The bytes of the current part as text, invalid UTF-8 replaced; a part whose bytes cannot be read
// counts as the empty text.
std::string text_value(Reader& parts);

}  // namespace tovik::http::multipart
