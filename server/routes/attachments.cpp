/*
 * Accepts a file as a new channel message and serves it back to members who may view that channel.
 * An upload goes from read_upload_form through check_form into a message and an attachment record;
 * the bytes are stored first and the rows after, so that a committed row has its bytes behind it.
 * A failed step after the budget charge has to undo what came before it. Downloads start from the
 * attachment's row, which names the channel to check, and treat the stored name and type as
 * untrusted text when building headers.
 */
#include "server/routes/attachments.hpp"

#include <unicode/utf8.h>

#include <cctype>
#include <charconv>

#include "server/base/storage.hpp"
#include "server/base/upload_budget.hpp"
#include "server/base/text.hpp"
#include "server/db/channel_access.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/messaging/operations.hpp"
#include "server/routes/messages.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::attachments {
namespace {

namespace records = messaging;

constexpr std::string_view default_content_type = "application/octet-stream";

// Both sides are cast to unsigned char because std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7f can be where char is signed.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The bytes of an upload, stored before any database write.
std::expected<void, std::string> store_bytes(const AppState& state, std::string_view id, std::string_view bytes,
                                             std::string_view content_type) {
  if (state.storage) return state.storage->upload_attachment(id, bytes, content_type);
  return uploads::write_file(state.uploads_dir, id, bytes);
}

// Maps the step that failed to the text the client gets; the database's own message is passed on
// separately by upload_file. A connection failure shares the text of a failed start. The return
// after the switch covers a value outside the listed steps.
std::string_view store_failure_text(records::StoreStep step) {
  switch (step) {
    case records::StoreStep::author: return database_error_text;
    case records::StoreStep::connection:
    case records::StoreStep::start: return "Failed to start upload transaction";
    case records::StoreStep::insert: return "Failed to create message";
    case records::StoreStep::extra: return "Failed to create attachment record";
    case records::StoreStep::commit: return "Failed to finalize upload";
  }
  return "Failed to finalize upload";
}

// The upload's checks once every part is read; the answer that refuses it, if any.
std::optional<http::Response> check_form(const UploadForm& form) {
  // Tests the flag and not the bytes, so an empty file is accepted as a zero-byte attachment.
  if (!form.has_file) return http::json_error(400, "No file provided");
  if (records::content_too_long(form.content)) return http::json_error(400, records::content_too_long_text);
  // Refused here because the type is stored and later written as a Content-Type header. The file
  // name needs no such check, as clean_filename filters it at download.
  if (form.mime_type && !is_header_safe(*form.mime_type)) return http::json_error(400, "Invalid mime_type");
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> parse_dimension(std::string_view text) {
  text = text::trim_white_space(text);
  // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. Without the
  // second test "+-5" would then be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "640" gives 640, while "640px", an empty text and 2147483648,
  // one past the 32-bit maximum, give nothing. Zero and negative numbers pass.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<UploadForm, FormError> read_upload_form(http::multipart::Reader& parts) {
  UploadForm form;
  while (true) {
    auto head = parts.next_part();
    // Two layers: an error means the multipart data is malformed, while a success holding nothing
    // means the parts have ended and the form is complete.
    if (!head) return std::unexpected(FormError::parse);
    if (!*head) return form;
    const std::string& name = (*head)->name;
    if (name == "file") {
      // Set for each file part, so a second file without a name clears the first one's name
      // instead of being stored under it.
      form.filename = (*head)->filename ? std::optional(text::to_valid_utf8(*(*head)->filename)) : std::nullopt;
      auto bytes = parts.body();
      // An unreadable file ends the whole upload, unlike an unreadable text field.
      if (!bytes) return std::unexpected(FormError::file);
      form.has_file = true;
      form.bytes = *bytes;
    } else if (name == "content") {
      form.content = http::multipart::text_value(parts);
    } else if (name == "nonce") {
      form.nonce = http::multipart::text_value(parts);
    } else if (name == "mime_type") {
      form.mime_type = http::multipart::text_value(parts);
    } else if (name == "width") {
      form.width = parse_dimension(http::multipart::text_value(parts));
    } else if (name == "height") {
      form.height = parse_dimension(http::multipart::text_value(parts));
    } else if (name == "encrypted") {
      const std::string value = http::multipart::text_value(parts);
      const auto flag = text::trim_white_space(value);
      // " 1 " and "TRUE" both count as true. Any other text, such as "yes", sets false, even after
      // an earlier part said true.
      form.encrypted = flag == "1" || ascii_iequals(flag, "true");
    } else if (name == "reply_to_id") {
      std::string value = http::multipart::text_value(parts);
      if (!value.empty()) form.reply_to_id = std::move(value);
    }
  }
}

// Line breaks are the main concern, since they would end the header and start another. Tab is
// refused as well, while bytes from 0x80 up pass.
bool is_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool shown_inline(std::string_view content_type) {
  // Without a ';' find returns npos and substr keeps the whole text. "Image/PNG; q=1" becomes
  // "image/png" and is shown inline; SVG is excluded below because it can carry script.
  std::string type(text::trim_white_space(content_type.substr(0, content_type.find(';'))));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.starts_with("image/") && type != "image/svg+xml";
}

std::string clean_filename(std::string_view filename) {
  // Repairing the text first means U8_NEXT meets only well-formed sequences, so the range from
  // start to i is one whole character.
  const std::string valid = text::to_valid_utf8(filename);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::string out;
  // U8_NEXT moves i past the character it reads, which is why the loop has no increment and
  // `continue` cannot stall. The name a";b.png comes out as ab.png, and a two-byte letter is
  // copied whole.
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    if (control || c == '"' || c == ';' || c == '\\') continue;
    out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

http::Response upload_file(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  auto boundary = http::read_multipart_boundary(request);
  if (!boundary) return std::move(boundary.error());

  // Checked before the parts are read, so a caller without access is refused before the form is
  // parsed.
  if (auto access = messaging::require_send_access(state, channel_id, caller.user_id); !access)
    return http::refusal_response(access.error());

  auto parts = http::read_multipart_body(request, *boundary);
  if (!parts) return std::move(parts.error());
  auto form = read_upload_form(*parts);
  if (!form)
    return http::json_error(400,
                            form.error() == FormError::file ? "Failed to read file" : "Failed to parse multipart data");
  if (auto refused = check_form(*form)) return std::move(*refused);

  // Moves the text fields out of the form, so check_form has to run before this. The file's name,
  // type, size and bytes are still read from the form below.
  records::NewMessage message{channel_id, caller.user_id, std::move(form->content), std::move(form->nonce),
                              std::move(form->reply_to_id), std::nullopt};
  // Runs before the budget is charged and the bytes are written, so a bad reply target leaves
  // nothing to undo.
  if (auto previewed = messaging::attach_reply_preview(state, message); !previewed)
    return http::refusal_response(previewed.error());

  // The new id, not the client's file name, becomes the storage key, so two uploads with the same
  // name do not collide.
  model::Attachment attachment{new_id(), form->filename.value_or("unnamed"),
                               form->mime_type.value_or(std::string(default_content_type)),
                               static_cast<std::int64_t>(form->bytes.size()), form->width, form->height,
                               form->encrypted};
  // Counted before anything is stored; whatever fails from here on gives the bytes back.
  UploadBudget* budget = state.upload_budget.get();
  // Without a budget object uploads are not limited, and refund does nothing. The error of a
  // refused charge is handed to rate_limited for the answer.
  if (budget) {
    auto charged = budget->charge(caller.user_id, form->bytes.size(), state.clock.monotonic());
    if (!charged) return http::rate_limited(UploadBudget::refusal_text, charged.error());
  }
  // Gives back exactly the size that was charged: a 5000-byte upload whose insert fails returns
  // 5000. Each failure path after the charge must call it once.
  const auto refund = [&] {
    if (budget) budget->refund(caller.user_id, form->bytes.size());
  };
  if (auto done = store_bytes(state, attachment.id, form->bytes, attachment.content_type); !done) {
    refund();
    return http::failure("Failed to save file", done.error());
  }

  // The callback adds the attachment row on the connection it is given, so it stands or falls with
  // the message row. It uses the record's id, author and creation time, so both rows agree.
  auto stored = messaging::store_and_announce(state, message, [&](db::Connection& conn, model::Message& record) {
    auto inserted = conn.execute(
        "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, width, "
        "height, encrypted, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        attachment.id, record.id, record.channel_id, record.author_id, attachment.filename, attachment.content_type,
        attachment.size, attachment.width, attachment.height, attachment.encrypted,
        format_stored_timestamp(record.created_at));
    if (!inserted) return db::Result<void>(std::unexpected(std::move(inserted.error())));
    // Added only once the insert has succeeded, so the record does not list an attachment that has
    // no row.
    record.attachments.push_back(attachment);
    return db::Result<void>();
  });
  // The rows are gone with the failed transaction, but the budget and the stored bytes are outside
  // it and have to be undone by hand.
  if (!stored) {
    refund();
    records::remove_stored_attachments(state, {attachment.id});
    if (stored.error().step == records::StoreStep::author) return http::database_error(stored.error().error.message);
    return http::failure(store_failure_text(stored.error().step), stored.error().error.message);
  }
  return http::json_response(201, *stored);
}

http::Response download_file(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& attachment_id = request.param("attachment_id");

  auto row = state.db->query_optional<std::string, std::string, std::string>(
      "SELECT channel_id, filename, content_type FROM attachments WHERE id = ?", attachment_id);
  if (!row) return http::database_error(row.error().message);
  // The outer result tells a database failure (handled above) from an answer, and the inner
  // optional tells whether a row exists.
  if (!*row) return http::json_error(404, "Attachment not found");
  const auto& [channel_id, filename, content_type] = **row;
  // The channel comes from the stored row, not from the request, so a caller cannot name one they
  // can view to reach another's file. This has to pass before the bytes are opened.
  if (auto access = db::verify_channel_access_with_permission(*state.db, channel_id, caller.user_id, db::VIEW_CHANNEL);
      !access)
    return http::refusal_response(access.error());

  auto bytes = open_private_file(state.storage.get(), state.uploads_dir, attachment_id);
  if (!bytes) return http::refusal_response(open_failure_refusal(bytes.error(), "File not found"));

  // A stored type that cannot stand in a header is never written as one; the file still downloads.
  const bool usable_type = is_header_safe(content_type);
  const bool in_place = usable_type && shown_inline(content_type);
  http::Response file;
  // Falls back to the generic type when the stored one is unusable, and in_place is then false
  // too, so such a file is offered as a download.
  file.headers.set("content-type", usable_type ? content_type : std::string(default_content_type));
  // The name stands between quotes, so a quote or backslash in it could end or escape the value
  // early; clean_filename removes both.
  file.headers.set("content-disposition",
                   std::string(in_place ? "inline" : "attachment") + "; filename=\"" + clean_filename(filename) + "\"");
  // Stops a browser from guessing another type than the one declared. The sandbox policy below
  // also keeps scripts from running if the file is opened as a page.
  file.headers.set("x-content-type-options", "nosniff");
  file.headers.set("content-security-policy", "sandbox");
  file.source = std::move(*bytes);
  return file;
}

namespace {

// The names in braces must match what the handlers pass to request.param. Both rows are signed_in
// because the access checks need the caller's user id.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/channels/{channel_id}/upload", .signed_in = &upload_file},
    {.method = http::Method::get, .pattern = "/attachments/{attachment_id}", .signed_in = &download_file},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::attachments
