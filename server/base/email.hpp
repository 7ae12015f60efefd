#pragma once

// Transactional e-mail: one POST of a JSON message to "<api_url>/emails" per mail.
//
//   const EmailConfig config = EmailConfig::from_env();
//   if (auto sent = send_verification_code(config, "ann@example.com", code); !sent)
//     log::error("Failed to send verification email to {}: {}", address, sent.error());
//
// The API's address is the operator's (the public service by default, or a local outbox such as the
// one scripts/run.sh starts), so mail goes through a client of its own that reaches loopback and
// private networks, follows no redirect and gives up after 5 seconds; the guarded shared client is
// for addresses that users or outside answers name. Sending keeps no state: no queue, no retry.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// The public e-mail API, used when RESEND_API_URL is unset.
inline constexpr std::string_view default_email_api_url = "https://api.resend.com";

// Settings of transactional e-mail, read once at start-up.
struct EmailConfig {
  std::optional<std::string> api_key;  // RESEND_API_KEY; an empty value counts as set
  std::string from_email;              // RESEND_FROM_EMAIL, else the built-in no-reply sender
  std::string api_url = std::string(default_email_api_url);  // RESEND_API_URL, without trailing "/"

  static EmailConfig from_env();
};

using EmailResult = std::expected<void, std::string>;

// Sends one message through the e-mail API. Failures: "RESEND_API_KEY not configured" (nothing
// sent), "Failed to send email: <cause>" (the cause names the address it could not reach), or
// "Resend API error (<code> <reason>): <answer body>".
EmailResult send_email(const EmailConfig& config, std::string_view to, std::string_view subject,
                       std::string_view html, std::string_view text);

// The verification-code message; the code is escaped into the HTML.
EmailResult send_verification_code(const EmailConfig& config, std::string_view to, std::string_view code);

// The start-up line that tells an operator mail is not sent, when no key is set; nothing otherwise.
std::optional<std::string> email_gap_warning(const EmailConfig& config);

// The system's e-mail layout around a heading (escaped here) and a body that is already HTML, built
// by the caller with every inserted value passed through `html_escape`.
std::string email_html(std::string_view heading, std::string_view body_html);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tovik
