#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

class OutboundHttp;

// Settings of transactional e-mail, read once at start-up.
struct EmailConfig {
  std::optional<std::string> api_key;  // RESEND_API_KEY; an empty value counts as set
  std::string from_email;              // RESEND_FROM_EMAIL, else the built-in no-reply sender

  static EmailConfig from_env();
};

using EmailResult = std::expected<void, std::string>;

// Sends one message through the e-mail API with the shared guarded client. Failures:
// "RESEND_API_KEY not configured" (nothing sent), "Failed to send email: <cause>", or
// "Resend API error (<code> <reason>): <answer body>".
EmailResult send_email(const EmailConfig& config, const OutboundHttp& http, std::string_view to,
                       std::string_view subject, std::string_view html, std::string_view text);

// The verification-code message; the code is escaped into the HTML.
EmailResult send_verification_code(const EmailConfig& config, const OutboundHttp& http, std::string_view to,
                                   std::string_view code);

// The system's e-mail layout around a heading (escaped here) and a body that is already HTML, built
// by the caller with every inserted value passed through `html_escape`.
std::string email_html(std::string_view heading, std::string_view body_html);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tovik
