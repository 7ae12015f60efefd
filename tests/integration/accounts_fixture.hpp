#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "tests/base/support/loopback_http_server.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/prerequisite.hpp"

namespace tovik::test {

// A real server whose mail goes to a loopback stand-in of the e-mail API, so tests read mailed codes
// the way a person reads them from the inbox. Every request comes from its own forwarded address,
// keeping the per-address limits out of the way of the per-account rules under test.
// The token a Set-Cookie value of the session cookie stores, checking the attributes that keep it
// from scripts and other sites.
inline std::string cookie_token(const HttpResponse& response) {
  const auto cookie = response.header("set-cookie");
  if (!cookie) return "(no cookie)";
  EXPECT_TRUE(cookie->starts_with("tovik_session=")) << *cookie;
  for (const char* attribute : {"; Path=/api/v1/auth/refresh", "; HttpOnly", "; Secure", "; SameSite=Strict"}) {
    EXPECT_NE(cookie->find(attribute), std::string::npos) << attribute << " in " << *cookie;
  }
  return cookie->substr(std::string_view("tovik_session=").size(), cookie->find(';') - std::string_view("tovik_session=").size());
}

class AccountsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE(::tovik::test::built_with_test_hooks, "needs a build with TOVIK_TEST_HOOKS");
    mail_api_ = std::make_unique<testing::LoopbackHttpServer>(
        [](const testing::RecordedRequest&) { return testing::ScriptedResponse{200, "OK", {}, R"({"id":"mail"})"}; });
    server_.emplace(EnvList{{"TRUST_PROXY", "true"},
                            {"RESEND_API_KEY", "re_test_key"},
                            {"RESEND_API_URL", mail_api_->base_url()}});
  }

  HeaderList headers(const std::string& token = {}) {
    const unsigned n = ++request_number_;
    HeaderList list{{"x-forwarded-for", "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)}};
    if (!token.empty()) list.emplace_back("authorization", "Bearer " + token);
    return list;
  }

  HttpResponse post(const std::string& target, const std::string& json, const std::string& token = {}) {
    return server_->post_json("/api/v1" + target, json, headers(token));
  }
  HttpResponse put(const std::string& target, const std::string& json, const std::string& token) {
    HeaderList list = headers(token);
    list.emplace_back("content-type", "application/json");
    return server_->request("PUT", "/api/v1" + target, json, list);
  }
  HttpResponse get(const std::string& target, const std::string& token = {}) {
    return server_->get("/api/v1" + target, headers(token));
  }

  struct Account {
    std::string token;
    boost::json::object user;
  };

  Account register_account(const std::string& username, const std::string& email,
                           const std::string& password = "correct horse") {
    const auto response = post("/auth/register", R"({"username":")" + username + R"(","email":")" + email +
                                                     R"(","password":")" + password + R"("})");
    EXPECT_EQ(response.status, 201) << response.body;
    if (response.status != 201) return {};
    auto body = boost::json::parse(response.body).as_object();
    return {std::string(body["token"].as_string()), body["user"].as_object()};
  }

  std::string sign_in(const std::string& username, const std::string& password) {
    const auto response =
        post("/auth/login", R"({"username":")" + username + R"(","password":")" + password + R"("})");
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return {};
    return std::string(boost::json::parse(response.body).at("token").as_string());
  }

  // Mails the stand-in received for the address, oldest first.
  std::vector<boost::json::object> mails_to(const std::string& address) const {
    std::vector<boost::json::object> mails;
    for (const auto& request : mail_api_->requests()) {
      auto mail = boost::json::parse(request.body).as_object();
      if (mail["to"].as_array().at(0).as_string() == address) mails.push_back(std::move(mail));
    }
    return mails;
  }

  // The six-digit code of the newest mail to the address.
  std::string last_code_to(const std::string& address) const {
    const auto mails = mails_to(address);
    if (mails.empty()) {
      ADD_FAILURE() << "no mail to " << address;
      return {};
    }
    const std::string text(mails.back().at("text").as_string());
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("[0-9]{6}"))) ADD_FAILURE() << "no code in " << text;
    return match.empty() ? std::string() : match.str();
  }

  // Runs SQL on the server's database file beside the running server.
  void execute_sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server_->database_path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  static std::string error_of(const HttpResponse& response) {
    return std::to_string(response.status) + " " + response.body;
  }
  static std::string error_body(unsigned status, std::string_view message) {
    return std::to_string(status) + R"( {"error":")" + std::string(message) + R"("})";
  }

  std::unique_ptr<testing::LoopbackHttpServer> mail_api_;
  std::optional<TestServer> server_;
  std::atomic<unsigned> request_number_{0};
};

}  // namespace tovik::test
