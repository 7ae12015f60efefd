/*
 * Drives the HTTP service in memory and compares whole responses: status, body and headers. The
 * fixture builds a fresh state, two rate limiters and a service over a small route table for each
 * test. Its send helper takes a request through the steps in order: route, early answer, then
 * either the handler in one step or admission followed by the admitted handler. A global counter
 * records caller checks, so tests can prove when the caller was asked for and when not. Later
 * tests build services of their own to look at the request scope and at the refusal of faulty
 * route rows.
 */
#include "server/http/service.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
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
  for (const auto& param : request.params) joined += std::string(param.name) + "=[" + param.value + "]";
  return plain_text(200, joined);
}

Response echo_caller(const AppState&, const Caller& caller, Request& request) {
  return plain_text(200, caller.user_id + "/" + caller.username + " " + request.param("id"));
}

Response asks_for_a_missing_param(const AppState&, Request& request) { return plain_text(200, request.param("nope")); }

// Signs in "Bearer good" as u1; anything else is refused as the real authenticator refuses.
int authentications = 0;
// Counts before it looks at the header, so refused checks are counted as well as successful ones.
// The count is a global that outlives a test, which is why the ServiceTest constructor sets it
// back to zero.
std::expected<Caller, Refusal> fake_authenticate(const AppState&, const Request& request) {
  ++authentications;
  const std::string* header = request.headers.find("authorization");
  if (header == nullptr) return std::unexpected(refusal(Refusal::Kind::unauthorized, "Missing authorization header"));
  if (*header != "Bearer good") return std::unexpected(refusal(Refusal::Kind::unauthorized, "Invalid or expired token"));
  return Caller{"u1", "ann"};
}

// Patterns leave out the /api/v1 prefix that request paths carry. A row sets either open or
// signed_in, since the service refuses a row with both or neither, and sign_in_limit puts a row
// under the auth limiter as well as the general one.
const http::Route test_routes[] = {
    {.method = Method::get, .pattern = "/things", .open = &ok_handler},
    {.method = Method::get, .pattern = "/things/{id}/{part}", .open = &echo_params},
    {.method = Method::post, .pattern = "/auth/login", .open = &ok_handler, .sign_in_limit = true},
    {.method = Method::post, .pattern = "/auth/refresh", .open = &ok_handler, .sign_in_limit = true},
    {.method = Method::get, .pattern = "/mine", .open = &nosniff_overriding_handler},
    {.method = Method::get, .pattern = "/callers/{id}", .signed_in = &echo_caller},
    {.method = Method::get, .pattern = "/broken", .open = &asks_for_a_missing_param},
};

const char* const security_headers[][2] = {
    {"strict-transport-security", "max-age=63072000; includeSubDomains; preload"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
};

// A failed ASSERT_NE leaves this helper but not the test that called it. It is there to stop a
// null pointer from being read on the next line.
void expect_security_headers(const Response& response) {
  for (const auto& [name, value] : security_headers) {
    const std::string* found = response.headers.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(*found, value) << name;
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  // gtest constructs the fixture anew for each test, so limiter counts don't carry over. The
  // limits are 120 requests in 60 seconds for the general limiter and 10 in 60 for sign-in; the
  // loops in the limit tests depend on these numbers.
  ServiceTest() {
    auto built = std::make_shared<AppState>();
    built->api_limiter = std::make_shared<RateLimiter>(120, 60);
    built->auth_limiter = std::make_shared<RateLimiter>(10, 60);
    built->cors_origins = {"http://localhost:5173", "https://app.example"};
    state = built;
    // The second argument of create is a full request path, prefix included: the one path on which
    // credentials are allowed.
    service = std::make_unique<Service>(state, test_routes,
                                        *CorsPolicy::create(built->cors_origins, "/api/v1/auth/refresh"),
                                        &fake_authenticate);
    authentications = 0;
  }

  // Admitted on the head first, as the transport does for a request whose body is still to come,
  // or in one step.
  Response send(Method method, std::string path, Headers headers = {}, bool admit_first = false) const {
    Request request;
    request.method = method;
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.peer_ip = peer;
    auto match = service->route(request.method, request.path);
    // An early answer ends the request here, before the caller check and the handler. Preflights
    // and wrong methods on signed-in rows are answered this way.
    if (auto early = service->answer_early(request, match)) return *early;
    // run_handler does the caller check itself, so this branch must not call admit as well, or the
    // caller would be checked twice.
    if (!admit_first) return service->run_handler(request, match);
    // A refusal comes back as a finished Response in the error. On success the admitted value has
    // to go on to run_admitted, which doesn't check the caller again.
    auto admitted = service->admit(request, match);
    if (!admitted) return std::move(admitted.error());
    return service->run_admitted(request, match, *admitted);
  }

  static Headers origin(std::string_view value) {
    Headers headers;
    headers.add("origin", value);
    return headers;
  }

  std::shared_ptr<AppState> state;
  std::unique_ptr<Service> service;
  std::string peer = "10.0.0.1";
};

// Covers the bare prefix, a path outside the prefix and a trailing slash: /things is a route,
// /things/ isn't. Vary is expected even though these requests carry no Origin header.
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
  // A foreign origin is not refused with an error status. The missing allow-origin header is what
  // makes a browser block the call.
  Response foreign = send(Method::options, "/api/v1/things", origin("https://evil.example"));
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_EQ(foreign.headers.find("access-control-allow-origin"), nullptr);
}

// Origins are compared as exact text: a trailing slash, upper-case letters or another port number
// each miss the list. The request itself still succeeds with 200.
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
    EXPECT_EQ(*response.headers.find("access-control-expose-headers"), "ehbp-response-nonce,retry-after");
    EXPECT_EQ(*response.headers.find("vary"), CorsPolicy::vary);
  }
}

// Two conditions must hold together: the exact session path and a listed origin. The login path
// fails the first with a good origin, evil.example fails the second on the right path, and the
// trailing slash shows that the path isn't matched by prefix.
TEST_F(ServiceTest, CredentialsAreAllowedOnlyOnTheSessionPathForAnAllowedOrigin) {
  struct Case {
    Method method;
    const char* path;
    const char* origin;
    bool credentials;
  };
  for (const auto& c : {
           Case{Method::options, "/api/v1/auth/refresh", "https://app.example", true},
           Case{Method::post, "/api/v1/auth/refresh", "https://app.example", true},
           Case{Method::post, "/api/v1/auth/refresh", "http://localhost:5173", true},
           Case{Method::post, "/api/v1/auth/refresh", "https://evil.example", false},
           Case{Method::options, "/api/v1/auth/refresh", "https://evil.example", false},
           Case{Method::post, "/api/v1/auth/login", "https://app.example", false},
           Case{Method::options, "/api/v1/auth/login", "https://app.example", false},
           Case{Method::get, "/api/v1/things", "https://app.example", false},
           Case{Method::post, "/api/v1/auth/refresh/", "https://app.example", false},
       }) {
    Response response = send(c.method, c.path, origin(c.origin));
    const std::string* credentials = response.headers.find("access-control-allow-credentials");
    if (c.credentials) {
      ASSERT_NE(credentials, nullptr) << c.path << " " << c.origin;
      EXPECT_EQ(*credentials, "true");
      EXPECT_EQ(*response.headers.find("access-control-allow-origin"), c.origin);
    } else {
      EXPECT_EQ(credentials, nullptr) << c.path << " " << c.origin;
    }
  }
}

TEST_F(ServiceTest, SecurityHeadersReplaceTheHandlersOwn) {
  Response response = send(Method::get, "/api/v1/mine");
  EXPECT_EQ(response.body, "mine");
  int count = 0;
  // find gives a single value and would not show a second field of the same name, so the fields
  // are counted. One field, holding nosniff, proves that the handler's sniff-away was replaced and
  // not joined by another.
  for (const auto& field : response.headers.fields()) count += field.name == "x-content-type-options";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(*response.headers.find("x-content-type-options"), "nosniff");
}

TEST_F(ServiceTest, HandlersGetDecodedParametersOrInvalidUrl) {
  // The path is split before it is decoded: the %2F in a%2Fb becomes a slash inside the value and
  // doesn't start a new segment.
  EXPECT_EQ(send(Method::get, "/api/v1/things/a%2Fb/c%20d").body, "id=[a/b]part=[c d]");
  // C3 opens a two-byte UTF-8 sequence and 28 is no continuation byte, so the decoded value isn't
  // valid UTF-8. The first parameter is fine, which shows that the message names the one at fault.
  Response refused = send(Method::get, "/api/v1/things/ok/%C3%28");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Invalid URL: Invalid UTF-8 in `part`");
  expect_security_headers(refused);
}

TEST_F(ServiceTest, SignedInRowsGetTheCallerBeforeThePathIsRead) {
  Headers good;
  good.add("authorization", "Bearer good");
  Headers bad;
  bad.add("authorization", "Bearer stale");
  struct Case {
    const char* path;
    Headers headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/callers/x%20y", good, 200, "u1/ann x y"},
      {"/api/v1/callers/x", {}, 401, R"({"error":"Missing authorization header"})"},
      {"/api/v1/callers/x", bad, 401, R"({"error":"Invalid or expired token"})"},
      // The caller is checked first: a bad path of a refused caller still gets the caller's answer.
      {"/api/v1/callers/%C3%28", bad, 401, R"({"error":"Invalid or expired token"})"},
      {"/api/v1/callers/%C3%28", good, 400, "Invalid URL: Invalid UTF-8 in `id`"},
  };
  for (bool admit_first : {false, true}) {
    for (const auto& c : cases) {
      Response response = send(Method::get, c.path, c.headers, admit_first);
      EXPECT_EQ(response.status, c.status) << c.path << " admitted first " << admit_first;
      EXPECT_EQ(response.body, c.body) << c.path << " admitted first " << admit_first;
      expect_security_headers(response);
    }
  }
  // Five cases in two rounds make ten checks, so each request asked once, whether admitted first
  // or not.
  EXPECT_EQ(authentications, 10);
  // Open rows never ask for the caller, and neither do early answers of signed-in rows.
  send(Method::get, "/api/v1/things", good);
  // The path is that of a signed-in row, but OPTIONS is a preflight and DELETE is a wrong method,
  // so both end in answer_early. The count stays at ten although a good token is sent.
  send(Method::options, "/api/v1/callers/x", good);
  send(Method::del, "/api/v1/callers/x", good);
  send(Method::get, "/api/v1/things/a/b", good, true);
  EXPECT_EQ(authentications, 10);
}

// The request scope is open around the caller check and the handler, in both ways of running, and
// a handler that throws inside it still answers 500.
thread_local int scope_depth = 0;
// Goes up when a caller check runs at a scope depth of exactly one, so a check outside the scope,
// or in a doubly opened one, would not be counted.
int checks_in_scope = 0;
Response counting_scope(const AppState&, const std::function<Response()>& work) {
  ++scope_depth;
  // The destructor lowers the depth on a normal return and also when work throws. A plain
  // decrement after the call would be skipped by the exception and leave the depth at 1.
  struct Leave {
    ~Leave() { --scope_depth; }
  } leave;
  return work();
}
std::expected<Caller, Refusal> authenticate_in_scope(const AppState& state, const Request& request) {
  if (scope_depth == 1) ++checks_in_scope;
  return fake_authenticate(state, request);
}
Response reports_scope(const AppState&, const Caller&, Request&) { return plain_text(200, std::to_string(scope_depth)); }
Response throws_in_scope(const AppState&, Request&) { throw std::runtime_error("boom"); }

TEST(ServiceScope, CallerCheckAndHandlerRunInsideTheRequestScope) {
  const http::Route rows[] = {{.method = Method::get, .pattern = "/in", .signed_in = &reports_scope},
                              {.method = Method::get, .pattern = "/boom", .open = &throws_in_scope}};
  auto state = std::make_shared<AppState>();
  Service service(state, rows, *CorsPolicy::create({}), &authenticate_in_scope, &counting_scope);
  checks_in_scope = 0;
  Request request;
  request.method = Method::get;
  request.path = "/api/v1/in";
  request.headers.add("authorization", "Bearer good");
  auto match = service.route(request.method, request.path);
  EXPECT_EQ(service.run_handler(request, match).body, "1");
  auto admitted = service.admit(request, match);
  ASSERT_TRUE(admitted.has_value());
  // The scope that admit opened is closed by the time it returns, so the 1 here means that
  // run_admitted opened another.
  EXPECT_EQ(service.run_admitted(request, match, *admitted).body, "1");
  // One check from run_handler and one from admit; run_admitted adds none.
  EXPECT_EQ(checks_in_scope, 2);
  request.path = "/api/v1/boom";
  match = service.route(request.method, request.path);
  EXPECT_EQ(service.run_handler(request, match).status, 500u);
  EXPECT_EQ(scope_depth, 0);
}

TEST_F(ServiceTest, AHandlerAskingForAParameterItsPatternLacksAnswers500) {
  Response response = send(Method::get, "/api/v1/broken");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
  expect_security_headers(response);
}

// The constructor checks the table and throws std::invalid_argument with a text that names the
// row, so a bad row stops the service from being built.
TEST(ServiceRows, FaultyRowsAreRefusedAtStart) {
  struct Case {
    http::Route row;
    std::string fault;
  };
  // The first two rows cover both halves of one fault: no handler, then two handlers. The pattern
  // in the last row is valid by itself and clashes with the row put before it, because {id} and
  // {other} match the same paths whatever the name.
  const Case cases[] = {
      {{.method = Method::get, .pattern = "/a"}, "route GET /a sets both handlers or neither"},
      {{.method = Method::get, .pattern = "/a", .signed_in = &echo_caller, .open = &ok_handler},
       "route GET /a sets both handlers or neither"},
      {{.method = Method::get, .pattern = "a/b", .open = &ok_handler}, "route GET a/b does not start with \"/\""},
      {{.method = Method::get, .pattern = "/a//b", .open = &ok_handler}, "route GET /a//b has an empty segment"},
      {{.method = Method::get, .pattern = "/a/", .open = &ok_handler}, "route GET /a/ has an empty segment"},
      {{.method = Method::get, .pattern = "/a/{id", .open = &ok_handler}, "route GET /a/{id has a malformed parameter"},
      {{.method = Method::get, .pattern = "/a/x{id}", .open = &ok_handler},
       "route GET /a/x{id} has a malformed parameter"},
      {{.method = Method::get, .pattern = "/a/{Id}", .open = &ok_handler},
       "route GET /a/{Id} has a parameter name other than lower-case letters, digits and \"_\""},
      {{.method = Method::get, .pattern = "/a/{id}/b/{id}", .open = &ok_handler},
       "route GET /a/{id}/b/{id} names the parameter `id` twice"},
      {{.method = Method::get, .pattern = "/things/{other}", .open = &ok_handler},
       "routes GET /things/{id} and GET /things/{other} collide"},
  };
  auto state = std::make_shared<AppState>();
  for (const auto& c : cases) {
    // The valid first row gives the last case something to collide with. The other cases don't
    // clash with it, so their own fault is the one reported.
    const http::Route rows[] = {{.method = Method::get, .pattern = "/things/{id}", .open = &ok_handler}, c.row};
    try {
      Service service(state, rows, *CorsPolicy::create({}), &fake_authenticate);
      ADD_FAILURE() << "accepted " << c.row.pattern;
    } catch (const std::invalid_argument& refused) {
      EXPECT_EQ(refused.what(), c.fault);
    }
  }
}

// Fifty rounds of three requests make 150, more than the limit of 120. Had they been counted, the
// loop of 120 that follows would be refused from its first request.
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
  // The window began with the first of the 120 a moment ago: a whole minute, or a second less.
  ASSERT_NE(refused.headers.find("retry-after"), nullptr);
  const std::string retry_after = *refused.headers.find("retry-after");
  EXPECT_TRUE(retry_after == "61" || retry_after == "60") << retry_after;
  expect_security_headers(refused);
}

// Sends one request from each of 100,000 addresses, written from i in base 256: i = 99,999 gives
// 10.1.134.159. No address comes near its own limit, so a refusal here would come from the number
// of clients and not from their requests.
TEST_F(ServiceTest, AGeneralLimitHeldFullByOthersStillServesANewcomer) {
  for (int i = 0; i < 100'000; ++i) {
    peer = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    ASSERT_EQ(send(Method::get, "/api/v1/things").status, 200u) << peer;
  }
  peer = "192.0.2.1";
  EXPECT_EQ(send(Method::get, "/api/v1/things").status, 200u);
  EXPECT_LE(state->api_limiter->size(), RateLimiter::max_keys);
}

// IPv6 clients are counted by their first 64 bits. The 120 hosts send one request each, yet
// together they use up the limit of 2001:db8:7:7.
TEST_F(ServiceTest, OneIpv6NetworkIsOneClient) {
  for (int i = 0; i < 120; ++i) {
    peer = fmt::format("2001:db8:7:7::{:x}", i + 1);  // 120 hosts of one /64
    ASSERT_EQ(send(Method::get, "/api/v1/things").status, 200u) << peer;
  }
  peer = "2001:db8:7:7:ffff::1";
  EXPECT_EQ(send(Method::get, "/api/v1/things").status, 429u);
  peer = "2001:db8:7:8::1";
  EXPECT_EQ(send(Method::get, "/api/v1/things").status, 200u) << "the next /64 is another client";
}

TEST_F(ServiceTest, SignInRoutesCountAgainstBothLimits) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send(Method::post, "/api/v1/auth/login").status, 200u);
  EXPECT_EQ(send(Method::post, "/api/v1/auth/login").status, 429u);
  // 11 general hits so far; the sign-in refusal stayed counted by the general limiter.
  for (int i = 0; i < 109; ++i) ASSERT_EQ(send(Method::get, "/api/v1/things").status, 200u) << i;
  // 11 and 109 make 120, so this is the 121st general hit. If the refused sign-in had not been
  // counted, it would be the 120th and pass.
  EXPECT_EQ(send(Method::get, "/api/v1/things").status, 429u);
}

// The general limiter is asked first and its refusal ends the matter, so a client that floods
// ordinary routes doesn't use up its sign-in attempts as well.
TEST_F(ServiceTest, ARequestRefusedByTheGeneralLimitIsNotCountedBySignIn) {
  for (int i = 0; i < 120; ++i) send(Method::get, "/api/v1/things");
  EXPECT_EQ(send(Method::post, "/api/v1/auth/login").status, 429u);
  EXPECT_FALSE(state->auth_limiter->peek("10.0.0.1"));
  EXPECT_EQ(state->auth_limiter->size(), 0u);
}

TEST(CorsPolicyCreate, RefusesWildcardAndControlBytes) {
  EXPECT_TRUE(CorsPolicy::create({"https://a.example", "with\ttab"}));
  // One bad entry refuses the whole list, even beside a valid origin.
  auto wildcard = CorsPolicy::create({"https://a.example", "*"});
  ASSERT_FALSE(wildcard);
  auto control = CorsPolicy::create({std::string("bad\x01origin")});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "Invalid origin in allowlist/CORS_ORIGIN");
  EXPECT_FALSE(CorsPolicy::create({std::string("del\x7f")}));
}

}  // namespace
}  // namespace tovik::http
