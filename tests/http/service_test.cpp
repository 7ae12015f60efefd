#include "server/http/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/http/rate_limit.hpp"

namespace tovik::http {
namespace {

Response ok_handler(const AppState&, Request&) { return plain_text(200, "ok"); }

Response nosniff_overriding_handler(const AppState&, Request&) {
  Response response = plain_text(200, "mine");
  response.headers.set("x-content-type-options", "sniff-away");
  return response;
}

Response echo_params(const AppState&, Request& request) {
  std::string joined;
  for (const auto& param : request.params) joined += "[" + param + "]";
  return plain_text(200, joined);
}

const http::RouteSpec test_routes[] = {
    {Method::get, "/things", &ok_handler, false, default_body_limit, false},
    {Method::get, "/things/{id}/{part}", &echo_params, false, default_body_limit, false},
    {Method::post, "/auth/login", &ok_handler, true, default_body_limit, false},
    {Method::get, "/mine", &nosniff_overriding_handler, false, default_body_limit, false},
};

const char* const security_headers[][2] = {
    {"strict-transport-security", "max-age=63072000; includeSubDomains; preload"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
};

void expect_security_headers(const Response& response) {
  for (const auto& [name, value] : security_headers) {
    const std::string* found = response.headers.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(*found, value) << name;
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    auto built = std::make_shared<AppState>();
    built->api_limiter = std::make_shared<RateLimiter>(120, 60);
    built->auth_limiter = std::make_shared<RateLimiter>(10, 60);
    built->cors_origins = {"http://localhost:5173", "https://app.example"};
    state = built;
    service = std::make_unique<Service>(state, test_routes, *CorsPolicy::create(built->cors_origins));
  }

  Response send(Method method, std::string path, Headers headers = {}) const {
    Request request;
    request.method = method;
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.peer_ip = "10.0.0.1";
    auto match = service->route(request.method, request.path);
    if (auto early = service->answer_early(request, match)) return *early;
    return service->run_handler(request, match);
  }

  static Headers origin(std::string_view value) {
    Headers headers;
    headers.add("origin", value);
    return headers;
  }

  std::shared_ptr<AppState> state;
  std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, NotFoundIsEmptyWithSecurityAndVaryHeaders) {
  for (const char* path : {"/api/v1/nothing", "/api/v1", "/api/v1/", "/other/things", "/api/v1/things/"}) {
    Response response = send(Method::get, path);
    EXPECT_EQ(response.status, 404u) << path;
    EXPECT_EQ(response.body, "") << path;
    EXPECT_EQ(response.headers.find("content-type"), nullptr);
    expect_security_headers(response);
    ASSERT_NE(response.headers.find("vary"), nullptr);
    EXPECT_EQ(*response.headers.find("vary"), CorsPolicy::vary);
  }
}

TEST_F(ServiceTest, WrongMethodIsNotAllowedWithoutBody) {
  Response response = send(Method::del, "/api/v1/things");
  EXPECT_EQ(response.status, 405u);
  EXPECT_EQ(response.body, "");
  expect_security_headers(response);
}

TEST_F(ServiceTest, PreflightAnswersAnyPathWithTheAllowLists) {
  for (const char* path : {"/api/v1/things", "/api/v1/nothing", "/elsewhere"}) {
    Response response = send(Method::options, path, origin("http://localhost:5173"));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(*response.headers.find("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(*response.headers.find("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(*response.headers.find("access-control-allow-headers"),
              "authorization,content-type,ehbp-encapsulated-key,x-tinfoil-enclave-url");
    EXPECT_EQ(*response.headers.find("vary"), CorsPolicy::vary);
    EXPECT_EQ(response.headers.find("access-control-allow-credentials"), nullptr);
    EXPECT_EQ(response.headers.find("access-control-max-age"), nullptr);
    expect_security_headers(response);
  }
  Response foreign = send(Method::options, "/api/v1/things", origin("https://evil.example"));
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_EQ(foreign.headers.find("access-control-allow-origin"), nullptr);
}

TEST_F(ServiceTest, AllowOriginOnlyForAnExactlyListedOrigin) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const auto& c : {Case{"http://localhost:5173", true}, Case{"https://app.example", true},
                        Case{"http://localhost:5173/", false}, Case{"HTTP://LOCALHOST:5173", false},
                        Case{"http://localhost:5174", false}}) {
    Response response = send(Method::get, "/api/v1/things", origin(c.origin));
    EXPECT_EQ(response.status, 200u) << c.origin;
    const std::string* allow = response.headers.find("access-control-allow-origin");
    if (c.allowed) {
      ASSERT_NE(allow, nullptr) << c.origin;
      EXPECT_EQ(*allow, c.origin);
    } else {
      EXPECT_EQ(allow, nullptr) << c.origin;
    }
    EXPECT_EQ(*response.headers.find("access-control-expose-headers"), "ehbp-response-nonce");
    EXPECT_EQ(*response.headers.find("vary"), CorsPolicy::vary);
  }
}

TEST_F(ServiceTest, SecurityHeadersReplaceTheHandlersOwn) {
  Response response = send(Method::get, "/api/v1/mine");
  EXPECT_EQ(response.body, "mine");
  int count = 0;
  for (const auto& field : response.headers.fields()) count += field.name == "x-content-type-options";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(*response.headers.find("x-content-type-options"), "nosniff");
}

TEST_F(ServiceTest, HandlersGetDecodedParametersOrInvalidUrl) {
  EXPECT_EQ(send(Method::get, "/api/v1/things/a%2Fb/c%20d").body, "[a/b][c d]");
  Response refused = send(Method::get, "/api/v1/things/ok/%C3%28");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Invalid URL: Invalid UTF-8 in `part`");
  expect_security_headers(refused);
}

TEST_F(ServiceTest, GeneralLimitRefusesThe121stRequestAndSkipsPreflightAndUnroutedRequests) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(send(Method::options, "/api/v1/things").status, 200u);
    EXPECT_EQ(send(Method::get, "/api/v1/nothing").status, 404u);
    EXPECT_EQ(send(Method::put, "/api/v1/things").status, 405u);
  }
  for (int i = 0; i < 120; ++i) ASSERT_EQ(send(Method::get, "/api/v1/things").status, 200u) << i;
  Response refused = send(Method::get, "/api/v1/things");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Too many requests. Please try again later.");
  EXPECT_EQ(*refused.headers.find("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers.find("retry-after"), nullptr);
  expect_security_headers(refused);
}

TEST_F(ServiceTest, SignInRoutesCountAgainstBothLimits) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send(Method::post, "/api/v1/auth/login").status, 200u);
  EXPECT_EQ(send(Method::post, "/api/v1/auth/login").status, 429u);
  // 11 general hits so far; the sign-in refusal stayed counted by the general limiter.
  for (int i = 0; i < 109; ++i) ASSERT_EQ(send(Method::get, "/api/v1/things").status, 200u) << i;
  EXPECT_EQ(send(Method::get, "/api/v1/things").status, 429u);
}

TEST_F(ServiceTest, ARequestRefusedByTheGeneralLimitIsNotCountedBySignIn) {
  for (int i = 0; i < 120; ++i) send(Method::get, "/api/v1/things");
  EXPECT_EQ(send(Method::post, "/api/v1/auth/login").status, 429u);
  EXPECT_FALSE(state->auth_limiter->peek("10.0.0.1"));
  EXPECT_EQ(state->auth_limiter->size(), 0u);
}

TEST(CorsPolicyCreate, RefusesWildcardAndControlBytes) {
  EXPECT_TRUE(CorsPolicy::create({"https://a.example", "with\ttab"}));
  auto wildcard = CorsPolicy::create({"https://a.example", "*"});
  ASSERT_FALSE(wildcard);
  auto control = CorsPolicy::create({std::string("bad\x01origin")});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "Invalid origin in allowlist/CORS_ORIGIN");
  EXPECT_FALSE(CorsPolicy::create({std::string("del\x7f")}));
}

}  // namespace
}  // namespace tovik::http
