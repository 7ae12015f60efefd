/*
 * Follows outgoing mail from configuration to the wire. Environment variables become an
 * EmailConfig, and the fixture's tests aim such a config at a scripted loopback server, send, and
 * then inspect either the recorded request or the returned error text. The address passes through
 * the fixture, so point_at has to run before configured(), which copies it.
 */
#include "server/base/email.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "tests/base/support/loopback_http_server.hpp"

namespace tovik {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The environment is shared by the whole process, so the variables are cleared before the first
// read and again at the end; a value from the shell or from this test would otherwise decide what
// other reads see.
TEST(EmailConfig, ReadsKeySenderAndApiAddress) {
  ::unsetenv("RESEND_API_KEY");
  ::unsetenv("RESEND_FROM_EMAIL");
  ::unsetenv("RESEND_API_URL");
  const auto defaults = EmailConfig::from_env();
  EXPECT_FALSE(defaults.api_key);
  EXPECT_TRUE(defaults.from_email.starts_with("Tovik <")) << defaults.from_email;
  EXPECT_EQ(defaults.api_url, default_email_api_url);
  EXPECT_TRUE(email_gap_warning(defaults));

  ::setenv("RESEND_API_KEY", "", 1);
  ::setenv("RESEND_FROM_EMAIL", "", 1);
  ::setenv("RESEND_API_URL", "", 1);
  // Set but empty is not the same as unset. The key and the sender stay empty strings and the gap
  // warning goes away, while an empty address still falls back to the default.
  const auto empty = EmailConfig::from_env();
  EXPECT_EQ(empty.api_key, "");
  EXPECT_EQ(empty.from_email, "");
  EXPECT_EQ(empty.api_url, default_email_api_url);
  EXPECT_FALSE(email_gap_warning(empty));

  ::setenv("RESEND_API_URL", "http://127.0.0.1:4570//", 1);
  // Both trailing slashes are stripped, so a path such as /emails can be appended without doubling
  // the slash.
  EXPECT_EQ(EmailConfig::from_env().api_url, "http://127.0.0.1:4570");
  ::unsetenv("RESEND_API_KEY");
  ::unsetenv("RESEND_FROM_EMAIL");
  ::unsetenv("RESEND_API_URL");
}

TEST(EmailHtml, EscapesTheHeadingAndKeepsTheLayout) {
  const std::string html = email_html("Hi <b>&</b>", "<p>body</p>");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html><html lang=\"en\">"));
  // Only the heading is escaped. The body goes in as markup, so a caller has to escape any outside
  // text it places there.
  EXPECT_NE(html.find("Hi &lt;b&gt;&amp;&lt;/b&gt;</h2><p>body</p>"), std::string::npos);
  EXPECT_NE(html.find(">TOVIK</h1>"), std::string::npos);
  EXPECT_EQ(html_escape("a\"b'c"), "a&quot;b&#39;c");
}

// The e-mail API replaced by a scripted loopback stand-in, as an operator names a local outbox.
class EmailApi : public ::testing::Test {
 protected:
  // Copies the address text, so the fixture may keep pointing at a server that has since been
  // destroyed.
  void point_at(const LoopbackHttpServer& api) { api_url_ = api.base_url(); }

  // std::nullopt stands for no key at all, while an empty string counts as a key; the two lead to
  // different results in send_email.
  EmailConfig configured(std::optional<std::string> key = "re_test_key") const {
    EmailConfig config{std::move(key), "Tovik <mail@example.com>"};
    config.api_url = api_url_;
    return config;
  }

  std::string api_url_;
};

TEST_F(EmailApi, SendsOneJsonMessageWithBearerKey) {
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{202, "Accepted", {}, "{\"id\":\"x\"}"}; });
  point_at(api);
  ASSERT_TRUE(send_email(configured(), "ann@example.com", "Subject", "<p>Hi</p>", "Hi"));
  ASSERT_EQ(api.request_count(), 1u);
  const auto request = api.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/emails");
  EXPECT_EQ(request.header("authorization"), "Bearer re_test_key");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "Tovik/0.1");
  // Comparing the whole text fixes the field order as well as the values, and shows that a single
  // recipient still travels as an array.
  EXPECT_EQ(request.body,
            R"({"from":"Tovik <mail@example.com>","html":"<p>Hi</p>","subject":"Subject","text":"Hi","to":["ann@example.com"]})");
}

TEST_F(EmailApi, FailuresCarryStatusReasonAndBody) {
  struct Case {
    ScriptedResponse answer;
    std::string expected;
  };
  // The reason text is looked up from the status number, so the 500 case does not repeat the
  // wording sent on the wire. In the last case the connection drops inside the body, and the
  // message then ends with an empty body instead of a partial one.
  const Case cases[] = {
      {{422, "Unprocessable Entity", {}, "bad"}, "Resend API error (422 Unprocessable Entity): bad"},
      {{401, "Unauthorized", {}, "{\"message\":\"no\"}"}, "Resend API error (401 Unauthorized): {\"message\":\"no\"}"},
      {{500, "whatever the wire says", {}, ""}, "Resend API error (500 Internal Server Error): "},
      {{400, "Bad Request", {}, "cut off body", true}, "Resend API error (400 Bad Request): "},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer api([&](const RecordedRequest&) { return c.answer; });
    point_at(api);
    const auto sent = send_email(configured(), "ann@example.com", "s", "h", "t");
    ASSERT_FALSE(sent) << c.expected;
    EXPECT_EQ(sent.error(), c.expected);
  }
}

TEST_F(EmailApi, NoKeyMeansNoRequestAndAnEmptyKeyIsSentAsIs) {
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, ""}; });
  point_at(api);
  const auto unconfigured = send_email(configured(std::nullopt), "ann@example.com", "s", "h", "t");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), "RESEND_API_KEY not configured");
  // The missing key is noticed before anything is sent.
  EXPECT_EQ(api.request_count(), 0u);

  ASSERT_TRUE(send_email(configured(""), "ann@example.com", "s", "h", "t"));
  EXPECT_EQ(api.requests().at(0).header("authorization"), "Bearer ");
}

TEST_F(EmailApi, UnreachableApiIsAFailedSend) {
  {
    // Leaving the inner scope destroys the server, so the stored address names a port where it no
    // longer listens. The error then has its own prefix, distinct from the one used when the API
    // answers with a failure status.
    LoopbackHttpServer gone([](const RecordedRequest&) { return ScriptedResponse{}; });
    point_at(gone);
  }
  const auto sent = send_email(configured(), "ann@example.com", "s", "h", "t");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: ")) << sent.error();
}

TEST_F(EmailApi, VerificationMessage) {
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, ""}; });
  point_at(api);
  ASSERT_TRUE(send_verification_code(configured(), "ann@example.com", "123456"));
  // A code containing markup shows that the code is escaped on its way into the HTML part.
  ASSERT_TRUE(send_verification_code(configured(), "ann@example.com", "<b>1</b>"));
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);

  const auto message = boost::json::parse(requests[0].body).as_object();
  // The five fields are from, html, subject, text and to.
  EXPECT_EQ(message.size(), 5u);
  EXPECT_EQ(message.at("subject").as_string(), "Verify your Tovik email");
  EXPECT_EQ(message.at("text").as_string(), "Your Tovik verification code is: 123456. It expires in 15 minutes.");
  EXPECT_EQ(message.at("to").as_array().size(), 1u);
  const std::string html(message.at("html").as_string());
  EXPECT_NE(html.find(">Verify your email</h2>"), std::string::npos);
  EXPECT_NE(html.find("Enter this code in Tovik to verify your email address:"), std::string::npos);
  EXPECT_NE(html.find(">123456</span>"), std::string::npos);
  EXPECT_NE(html.find("This code expires in 15 minutes."), std::string::npos);

  const std::string escaped(boost::json::parse(requests[1].body).at("html").as_string());
  EXPECT_NE(escaped.find(">&lt;b&gt;1&lt;/b&gt;</span>"), std::string::npos);
  EXPECT_EQ(escaped.find("<b>1</b>"), std::string::npos);
}

}  // namespace
}  // namespace tovik
