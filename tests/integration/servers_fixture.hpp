/*
 * Runs a real server for a test suite and gives tests two ways into it: HTTP requests for the
 * behaviour under test, and a second pool on the same database for preparing rows and checking
 * results. The suite set-up must run first, since the helpers use the shared server and pool
 * unchecked. Users come from direct inserts with a minted token, and their requests pass through
 * one function that adds the path prefix and headers. Small JSON helpers turn answers into strings
 * that tests can compare.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/jwt.hpp"
#include "server/db/pool.hpp"
#include "shared/ids.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {

// One real server for a suite. Users are inserted straight into its database and carry tokens
// minted with the server's secret; every request comes from its own forwarded address so the
// general rate limit stays out of the way.
class ServersApi : public ::testing::Test {
 protected:
  // TRUST_PROXY goes with the x-forwarded-for header that call() sends. The pool comes second
  // because its path is asked of the started server.
  static void SetUpTestSuite() {
    server_ = new TestServer(EnvList{{"TRUST_PROXY", "1"}});
    db::Options options;
    options.path = server_->database_path();
    pool_ = db::Pool::create(options);
  }
  // Drops the suite's hold on the pool before destroying the server whose database it has open.
  static void TearDownTestSuite() {
    pool_.reset();
    delete server_;
    server_ = nullptr;
  }

  struct User {
    std::string id;
    std::string name;
    std::string token;
  };

  // The eight characters from a fresh id let tests of one suite reuse a prefix such as "owner"
  // without sharing a username. The password hash is a dummy, as the token is created here and no
  // login takes place.
  static User add_user(const std::string& prefix) {
    User user{new_id(), prefix + "_" + new_id().substr(0, 8), ""};
    auto inserted = pool_->execute(
        "INSERT INTO users (id, username, password_hash, display_name, created_at) "
        "VALUES (?, ?, 'x', ?, '2024-01-01T00:00:00+00:00')",
        user.id, user.name, prefix);
    EXPECT_TRUE(inserted) << inserted.error().message;
    user.token = auth::create_token(TestServer::jwt_secret, user.id, user.name, 0, tovik::now()).value_or("");
    return user;
  }

  // A failed ASSERT returns from this function only; the calling test goes on. Values must already
  // be part of the statement text.
  static void sql(std::string_view statement) {
    auto done = pool_->execute_batch(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }

  static db::Pool& db() { return *pool_; }

  static HttpResponse call(std::string_view method, const std::string& path, const User& user,
                           std::string_view body = {}, std::string_view content_type = "application/json") {
    const unsigned n = ++request_number_;
    HeaderList headers{{"x-forwarded-for", "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)},
                       {"authorization", "Bearer " + user.token}};
    if (!body.empty()) headers.emplace_back("content-type", std::string(content_type));
    return server_->request(method, "/api/v1" + path, body, headers);
  }
  static HttpResponse get(const std::string& path, const User& user) { return call("GET", path, user); }
  static HttpResponse post(const std::string& path, const User& user, std::string_view body) {
    return call("POST", path, user, body);
  }

  static boost::json::value json_of(const HttpResponse& response) { return boost::json::parse(response.body); }

  // "403 Missing permission" for an error answer, "<status>" for any other.
  static std::string refusal(const HttpResponse& response) {
    if (response.status < 400) return std::to_string(response.status);
    const auto body = boost::json::parse(response.body);
    return std::to_string(response.status) + " " + std::string(body.at("error").as_string());
  }

  // Creates a server through the API and gives its record.
  static boost::json::object create_server(const User& owner, const std::string& name = "Guild") {
    const auto response = post("/servers", owner, R"({"name":")" + name + R"("})");
    EXPECT_EQ(response.status, 201) << response.body;
    // After a failure the empty object makes a following str(..., "id") throw, which ends the test
    // there.
    return response.status == 201 ? json_of(response).as_object() : boost::json::object{};
  }

  static std::string first_invite_code(const User& owner, const std::string& server_id) {
    const auto response = get("/servers/" + server_id + "/invites", owner);
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return {};
    // Takes the first invite listed; a fresh server has exactly one, made at creation.
    return std::string(json_of(response).as_array().at(0).at("code").as_string());
  }

  static void join(const User& user, const std::string& code) {
    const auto response = post("/servers/join", user, R"({"invite_code":")" + code + R"("})");
    EXPECT_EQ(response.status, 200) << response.body;
  }

  // Throws when the key is missing or its value is not a string, null included, so nullable fields
  // need is_null() instead.
  static std::string str(const boost::json::value& value, std::string_view key) {
    return std::string(value.at(key).as_string());
  }

  // Inline statics exist once for all suites derived from this class; each suite's set-up fills
  // the first two again.
  static inline TestServer* server_ = nullptr;
  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::atomic<unsigned> request_number_{0};
};

}  // namespace tovik::test
