#pragma once

// File attachments: one file per upload, posted as a new message of the channel or conversation, its
// bytes kept under the attachment's server-made id (object storage when configured, else the
// uploads folder), served back only to those who may view the channel.
//
//   POST /channels/{channel_id}/upload  multipart: file, content, nonce, mime_type, width, height,
//                                       encrypted, reply_to_id -> 201 Message
//   GET /attachments/{attachment_id}    -> 200 the bytes, with Content-Type, Content-Disposition,
//                                       "x-content-type-options: nosniff" and
//                                       "content-security-policy: sandbox"; the bytes stream from
//                                       the object (in ranges) or the file a piece at a time, never
//                                       held whole
//
// Upload order: caller, channel, a multipart content type (else the reader's plain 400), channel
// access with VIEW_CHANNEL and SEND_MESSAGES, the parts, then the checks (400 "No file provided",
// "Message content exceeds 12000 bytes", "Invalid mime_type", "Reply target not found in this
// channel"), then the user's upload budget (429 with retry-after and UploadBudget::refusal_text
// past it), then the bytes are written, then the message and attachment rows in one immediate
// transaction; any failure after the write removes the bytes again. The server never looks inside
// the bytes, `content` or `nonce`: encrypted uploads are stored as sent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/multipart.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::attachments {

// What the parts of an upload say, as the last part of each name left it.
struct UploadForm {
  bool has_file = false;
  std::optional<std::string> filename;  // the last file part's own name
  std::string_view bytes;               // a view into the request body
  std::string content;
  std::string nonce;
  std::optional<std::string> mime_type;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  bool encrypted = false;
  std::optional<std::string> reply_to_id;
};

enum class FormError : std::uint8_t { parse, file };

// Reads every part in order: "file" takes its name and bytes, the text fields replace earlier values
// (a text that cannot be read counts as empty), width and height that do not parse clear the value,
// an empty reply_to_id keeps the earlier one; other names are skipped unread.
std::expected<UploadForm, FormError> read_upload_form(http::multipart::Reader& parts);

// A 32-bit signed decimal with an optional sign, surrounding white space ignored.
std::optional<std::int32_t> parse_dimension(std::string_view text);

// Whether the stated media type may stand in a header: no control character and no DEL.
bool is_header_safe(std::string_view text);

// Shown in place: a media type (lower-cased, parameters dropped) starting with "image/" that is not
// "image/svg+xml".
bool shown_inline(std::string_view content_type);

// The file name without control characters (U+0000-U+001F, U+007F-U+009F), '"', ';' and '\'.
std::string clean_filename(std::string_view filename);

// POST /channels/{channel_id}/upload
http::Response upload_file(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /attachments/{attachment_id}
http::Response download_file(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::attachments
