/*
 * Sends mail by posting one JSON message per call to an HTTP e-mail API. The settings come from
 * the environment, and a verification mail is built as HTML in the shared layout plus a plain-text
 * twin before both go to send_email. Failures come back as text in the result, so the caller
 * decides what to log. The only shared state is the HTTP client, made on first use.
 */
#include "server/base/email.hpp"

#include <fmt/core.h>

#include "server/base/config.hpp"
#include "server/base/outbound_http.hpp"
#include "shared/json/writer.hpp"

namespace tovik {
namespace {

constexpr std::string_view default_sender = "Tovik <no-reply@tovik.app>";

// The e-mail API's own client (see the header): built once, shared by every sender.
const std::expected<std::shared_ptr<OutboundHttp>, std::string>& mail_client() {
  // A function-local static is initialised once even when first callers race. It holds the whole
  // expected, so a failed build is kept too and later sends report that same error until the
  // process restarts.
  static const auto client = OutboundHttp::build(OutboundHttp::Options{.max_redirects = 0, .guarded = false});
  return client;
}

std::string api_url_from(std::optional<std::string> value) {
  // An empty setting falls back to the default just as an unset one does. Trailing slashes go
  // because send_email appends "/emails": "host/mail//" becomes "host/mail", then
  // "host/mail/emails".
  std::string url = value && !value->empty() ? std::move(*value) : std::string(default_email_api_url);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string message_body(const EmailConfig& config, std::string_view to, std::string_view subject,
                         std::string_view html, std::string_view text) {
  json::Object body;
  body.set("from", config.from_email)
      .set("html", html)
      .set("subject", subject)
      .set("text", text)
      .set("to", json::Array().push(to));
  return body.str();
}

}  // namespace

EmailConfig EmailConfig::from_env() {
  EmailConfig config;
  config.api_key = env_text("RESEND_API_KEY");
  config.from_email = env_text("RESEND_FROM_EMAIL").value_or(std::string(default_sender));
  config.api_url = api_url_from(env_text("RESEND_API_URL"));
  return config;
}

std::optional<std::string> email_gap_warning(const EmailConfig& config) {
  // Tests presence, not content, just as send_email does, so the warning and the refusal agree.
  if (config.api_key) return std::nullopt;
  return std::string(
      "Mail is not configured: RESEND_API_KEY is not set, so verification and password-reset codes are not "
      "sent (set RESEND_API_KEY and RESEND_FROM_EMAIL, or RESEND_API_URL and a key for a local outbox)");
}

EmailResult send_email(const EmailConfig& config, std::string_view to, std::string_view subject,
                       std::string_view html, std::string_view text) {
  // Checked before the client is touched; the dereference of api_key below relies on it.
  if (!config.api_key) return std::unexpected(std::string("RESEND_API_KEY not configured"));
  const auto& http = mail_client();
  if (!http) return std::unexpected("Failed to send email: " + http.error());
  OutboundRequest request;
  request.method = "POST";
  // Relies on api_url having no trailing slash, which a config filled in without from_env must
  // ensure itself.
  request.url = config.api_url + "/emails";
  request.headers = {{"Authorization", "Bearer " + *config.api_key}, {"Content-Type", "application/json"}};
  request.body = message_body(config, to, subject, html, text);

  auto answer = (*http)->send(request);
  if (!answer) return std::unexpected("Failed to send email: " + answer.error().message);
  if (answer->success()) return {};
  // A body that was not read to its end is left out, so the message then stops after the colon.
  const std::string body = answer->body_outcome == BodyOutcome::complete ? answer->body : std::string();
  return std::unexpected(
      fmt::format("Resend API error ({} {}): {}", answer->status, reason_phrase(answer->status), body));
}

EmailResult send_verification_code(const EmailConfig& config, std::string_view to, std::string_view code) {
  const std::string body_html = fmt::format(
      R"(<p style="margin:0 0 20px;font-size:15px;color:#cccccc;line-height:1.5;">Enter this code in Tovik to verify your email address:</p>)"
      R"(<div style="text-align:center;padding:20px 0;"><span style="display:inline-block;font-size:32px;font-weight:700;)"
      R"(letter-spacing:8px;color:#ffffff;background:#333333;padding:16px 32px;border-radius:8px;font-family:monospace;">{}</span></div>)"
      R"(<p style="margin:20px 0 0;font-size:13px;color:#888888;">This code expires in 15 minutes.</p>)",
      html_escape(code));
  // The plain-text part takes the code unescaped, since entities would show literally there. The
  // 15 minutes are fixed wording in both parts; nothing here enforces them.
  const std::string text = fmt::format("Your Tovik verification code is: {}. It expires in 15 minutes.", code);
  return send_email(config, to, "Verify your Tovik email", email_html("Verify your email", body_html), text);
}

std::string email_html(std::string_view heading, std::string_view body_html) {
  // This is a fmt format string, so a literal brace added to it, say for a style block, must be
  // doubled. Braces inside body_html are fine, as arguments are not parsed again.
  return fmt::format(
      R"(<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8">)"
      R"(<meta name="viewport" content="width=device-width,initial-scale=1.0"></head>)"
      R"(<body style="margin:0;padding:0;background:#1a1a1a;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;">)"
      R"(<table width="100%" cellpadding="0" cellspacing="0" style="background:#1a1a1a;padding:40px 0;"><tr><td align="center">)"
      R"(<table width="480" cellpadding="0" cellspacing="0" style="background:#2a2a2a;border-radius:8px;overflow:hidden;">)"
      R"(<tr><td style="padding:32px 40px 24px;text-align:center;">)"
      R"(<h1 style="margin:0;font-size:22px;font-weight:700;color:#ffffff;letter-spacing:2px;">TOVIK</h1></td></tr>)"
      R"(<tr><td style="padding:0 40px;"><hr style="border:none;border-top:1px solid #3a3a3a;margin:0;"></td></tr>)"
      R"(<tr><td style="padding:24px 40px;">)"
      R"(<h2 style="margin:0 0 16px;font-size:18px;font-weight:600;color:#e0e0e0;">{}</h2>{}</td></tr>)"
      R"(<tr><td style="padding:24px 40px 32px;text-align:center;">)"
      R"(<p style="margin:0;font-size:12px;color:#666;">You received this email because an action was requested on your Tovik account. )"
      R"(If you didn't request this, you can safely ignore it.</p></td></tr>)"
      R"(</table></td></tr></table></body></html>)",
      html_escape(heading), body_html);
}

// Works in one pass, so the ampersands it adds are not escaped again: a<b&c gives a&lt;b&amp;c.
// Text that is already escaped does change, so escape each value once.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tovik
