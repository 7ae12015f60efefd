/*
 * Checks outbound requests from the classification of single addresses up to complete exchanges
 * with redirects, limits and TLS. The first tests call the address and resolver code directly; the
 * GuardedClient tests drive a real client against loopback servers. Loopback is itself refused, so
 * a test that wants an answer first sets an environment variable that exempts an endpoint or maps
 * a host name, and TearDown clears it. Results come back on two levels: an error when no usable
 * response exists, and a body outcome when the head arrived.
 */
#include "server/base/outbound_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/base/support/loopback_http_server.hpp"
#include "tests/base/support/test_certificates.hpp"
#include "tests/support/prerequisite.hpp"

namespace tovik {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// ASSERT macros need a void function, so a bad text is recorded as a failure and replaced by a
// default address, which lets the calling loop go on.
IpAddress ip(const char* text) {
  const auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(AddressGuard, ClassifiesAddressRanges) {
  const char* refused[] = {
      // IPv4 blocks that are not globally reachable, multicast and reserved space
      "0.0.0.0", "0.0.0.1", "0.255.255.255", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1",
      "127.255.255.254", "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.0.9",
      "192.0.0.170", "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.18.0.1", "198.19.255.255",
      "198.51.100.7", "203.0.113.200", "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
      // IPv6 outside global unicast: unspecified, loopback, discard-only, link-local, site-local,
      // unique local, multicast, and space the registry keeps reserved
      "::", "::1", "100::1", "100:0:0:1::1", "fe80::1", "febf::1", "fec0::1", "feff::1", "fc00::1", "fd12::1",
      "ff02::1", "ff0e::1", "fe7f::1", "5f00::1", "4000::1", "1fff:ffff::1",
      // blocks inside global unicast that are not globally reachable
      "2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:2::1", "2001:10::1", "2001:1ff:ffff::1",
      "2001:db8::1", "3fff::1", "3fff:fff::1",
      // forms that carry an IPv4 address but never reach it as such, whatever it is
      "::8.8.8.8", "::10.0.0.1", "::ffff:0:127.0.0.1", "::ffff:0:8.8.8.8", "64:ff9b:1::7f00:1",
      "64:ff9b:1::808:808", "2002:7f00:1::", "2002:c0a8:101:1::1", "2002:808:808::1",
      // IPv4-mapped and NAT64, judged by the IPv4 address they reach
      "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::ffff:169.254.1.1", "::ffff:0.0.0.0", "::ffff:224.0.0.251",
      "::ffff:192.0.2.1", "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "64:ff9b::c633:6401",
  };
  const char* reachable[] = {
      "1.1.1.1", "8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.1", "192.0.1.1",
      "192.0.3.1", "192.88.98.1", "198.17.255.255", "198.20.0.1", "198.51.99.1", "203.0.114.1",
      "223.255.255.255", "2001:200::1", "2001:db7::1", "2001:db9::1", "2003::1", "2606:4700::1111",
      "3ffe::1", "3fff:1000::1", "::ffff:8.8.8.8", "64:ff9b::808:808",
  };
  // The predicate is broader than its name: it is also true for multicast, documentation and
  // reserved space.
  for (const char* text : refused) EXPECT_TRUE(is_private_ip(ip(text))) << text;
  for (const char* text : reachable) EXPECT_FALSE(is_private_ip(ip(text))) << text;
}

TEST(AddressGuard, ParsesOnlyNumericAddresses) {
  // Parsing does no name lookup, takes no URL brackets and rejects the short IPv4 form that some
  // system parsers accept, so a caller must strip the brackets of an IPv6 host first.
  EXPECT_FALSE(IpAddress::parse("localhost"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("1.2.3"));
  EXPECT_EQ(ip("::ffff:10.0.0.1").to_string(), "::ffff:10.0.0.1");
  EXPECT_EQ(ip("::ffff:10.0.0.1").embedded_v4(), IpAddress::v4(10, 0, 0, 1));
  // The last two groups hold the IPv4 bytes: c0a8 gives 192.168 and 101 gives 1.1.
  EXPECT_EQ(ip("64:ff9b::c0a8:101").embedded_v4(), IpAddress::v4(192, 168, 1, 1));
  // This form and the 2002 form below contain IPv4 bytes but yield nothing here. The classifier
  // refuses them outright, so it does not depend on extracting an address from them.
  EXPECT_FALSE(ip("::ffff:0:10.0.0.1").embedded_v4());
  EXPECT_FALSE(ip("2002:c0a8:101::").embedded_v4());
  EXPECT_FALSE(ip("2001:db8::1").embedded_v4());
  EXPECT_FALSE(ip("10.0.0.1").embedded_v4());
}

TEST(SsrfSafeResolver, RefusesNamesWithAPrivateAddress) {
  const SsrfSafeResolver resolver;
  // The system may answer with an IPv4 or an IPv6 loopback address, so only the start of the
  // message is fixed.
  const auto loopback = resolver.resolve("localhost");
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().kind, ResolveError::Kind::refused);
  EXPECT_TRUE(loopback.error().message.starts_with("DNS resolved to private/internal IP: ")) << loopback.error().message;

  // A numeric host passes through the same check as a name, so writing the address out does not
  // get round it.
  const auto numeric = resolver.resolve("10.0.0.7");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message, "DNS resolved to private/internal IP: 10.0.0.7");

  const auto open = resolver.resolve("8.8.4.4");
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, std::vector<IpAddress>{IpAddress::v4(8, 8, 4, 4)});
}

TEST(ReasonPhrase, CanonicalTexts) {
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(200), "OK");
  // A code without a registered phrase gives an empty text, which callers must be ready to print.
  EXPECT_EQ(reason_phrase(599), "");
}

// The guarded client against loopback stand-ins. Only a build with test hooks can let the first hop
// reach a loopback server at all; every other hop must be refused as in production.
class GuardedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE(::tovik::test::built_with_test_hooks, "needs a build with TOVIK_TEST_HOOKS");
    // The client exists before a test sets its variables, so the hooks have to be read when a
    // request is made, not when the client is built.
    client_ = OutboundHttp::build().value();
  }
  void TearDown() override {
    // The variables belong to the process, so an exemption left behind would let a later test
    // reach loopback where it expects a refusal. TearDown also runs after a failed ASSERT in the
    // test body.
    for (const char* name : {"TOVIK_TEST_GUARD_EXEMPT", "TOVIK_TEST_HOST_REDIRECT", "TOVIK_TEST_CA_FILE"}) ::unsetenv(name);
  }

  // The exemption names an address together with its port, so other loopback servers stay refused.
  // Setting it again replaces the earlier value.
  static void exempt(const LoopbackHttpServer& server) {
    ::setenv("TOVIK_TEST_GUARD_EXEMPT", server.endpoint().c_str(), 1);
  }

  // The reason text stays the same for other statuses too; the tests rely on the client acting on
  // the number alone.
  static ScriptedResponse redirect_to(std::string location, int status = 302) {
    return {status, "Found", {{"Location", std::move(location)}}, ""};
  }

  std::shared_ptr<OutboundHttp> client_;
};

TEST_F(GuardedClient, RefusesLoopbackOnTheFirstHopWithoutConnecting) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{}; });
  for (const auto& url : {server.base_url() + "/", "http://localhost:" + std::to_string(server.port()) + "/",
                          "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/",
                          "http://2130706433:" + std::to_string(server.port()) + "/", std::string("http://10.0.0.1/"),
                          std::string("http://[fe80::1]/"), std::string("http://224.0.0.1/")}) {
    const auto result = client_->get(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, OutboundError::Kind::refused) << url << ": " << result.error().message;
  }
  // The refusals have to come before any request is sent, which the error kind alone would not
  // show.
  EXPECT_EQ(server.request_count(), 0u);
  const auto named = client_->get("http://localhost:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(named.error().message.starts_with("DNS resolved to private/internal IP: "));
}

TEST_F(GuardedClient, ExemptStandInAnswersWithTheClientUserAgent) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return ScriptedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "hello"};
  });
  exempt(server);
  const auto result = client_->get(server.base_url() + "/page");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(result->body_outcome, BodyOutcome::complete);
  // Lookup ignores case: the test server sends this spelling, while the header list handed to
  // wants_body holds lower-case names.
  EXPECT_EQ(*result->header("Content-Type"), "text/plain");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("user-agent"), "Tovik/0.1");
}

TEST_F(GuardedClient, RefusesPrivateTargetsOnEveryRedirect) {
  LoopbackHttpServer inner([](const RecordedRequest&) { return ScriptedResponse{}; });
  const std::string port = std::to_string(inner.port());
  // The first location differs from the exempt server only in its port, which shows that an
  // exemption does not spread to the rest of the loopback address.
  for (const auto& location : {inner.base_url() + "/", "http://localhost:" + port + "/",
                               "http://[::ffff:127.0.0.1]:" + port + "/", "http://[::1]:" + port + "/",
                               std::string("http://192.168.0.1/"), std::string("http://100.64.0.1/")}) {
    // A new outer server for each location keeps its count at one request, and exempt() then has
    // to be called for its new port.
    LoopbackHttpServer outer([&](const RecordedRequest&) { return redirect_to(location); });
    exempt(outer);
    const auto result = client_->get(outer.base_url() + "/start");
    ASSERT_FALSE(result) << location;
    EXPECT_EQ(result.error().kind, OutboundError::Kind::refused) << location << ": " << result.error().message;
    EXPECT_EQ(outer.request_count(), 1u);
  }
  EXPECT_EQ(inner.request_count(), 0u);
}

TEST_F(GuardedClient, FollowsThreeRedirectsAndFailsOnTheFourth) {
  // The number in the path counts the redirects still to come: /3 goes through /2 and /1 to /0,
  // three in all, while /4 would need a fourth.
  LoopbackHttpServer server([](const RecordedRequest& request) {
    const int step = std::stoi(request.target.substr(1));
    if (step > 0) return redirect_to("/" + std::to_string(step - 1));
    return ScriptedResponse{200, "OK", {}, "landed"};
  });
  exempt(server);
  const auto three = client_->get(server.base_url() + "/3");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->body, "landed");
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(three->url, server.base_url() + "/0");

  const auto four = client_->get(server.base_url() + "/4");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, OutboundError::Kind::too_many_redirects);
}

TEST_F(GuardedClient, RedirectMethodRules) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
    if (request.target == "/see-other") return redirect_to("/done", 303);
    if (request.target == "/temporary") return redirect_to("/done", 307);
    // Echoes the method and body it received, so the reply shows what the client sent after the
    // redirect.
    return ScriptedResponse{200, "OK", {}, request.method + ":" + request.body};
  });
  exempt(server);
  OutboundRequest post;
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Content-Type", "text/plain"}};
  post.url = server.base_url() + "/see-other";
  // A 303 turns the POST into a GET and drops the body, hence nothing after the colon. A 307 must
  // repeat both unchanged.
  EXPECT_EQ(client_->send(post).value().body, "GET:");
  post.url = server.base_url() + "/temporary";
  EXPECT_EQ(client_->send(post).value().body, "POST:payload");
}

TEST_F(GuardedClient, CredentialsStayWithTheirOrigin) {
  // Declared before origin because origin's handler refers to it; destruction runs in reverse, so
  // the reference stays valid while origin can still serve.
  LoopbackHttpServer other([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, "elsewhere"}; });
  LoopbackHttpServer origin([&](const RecordedRequest& request) {
    if (request.target == "/away") return redirect_to(other.base_url() + "/landing", 307);
    if (request.target == "/here") return redirect_to("/landing", 307);
    return ScriptedResponse{200, "OK", {}, "home"};
  });
  ::setenv("TOVIK_TEST_GUARD_EXEMPT", (origin.endpoint() + "," + other.endpoint()).c_str(), 1);
  OutboundRequest request;
  request.headers = {{"Authorization", "Bearer secret"}};
  request.url = origin.base_url() + "/here";
  ASSERT_EQ(client_->send(request).value().body, "home");
  request.url = origin.base_url() + "/away";
  ASSERT_EQ(client_->send(request).value().body, "elsewhere");
  // Index 0 is the first request, to /here, and index 1 is the redirect that stayed on the same
  // origin and so keeps the header.
  EXPECT_EQ(origin.requests().at(1).target, "/landing");
  EXPECT_EQ(origin.requests().at(1).header("authorization"), "Bearer secret");
  // The two servers differ only in port, and that is enough to count as another origin. An absent
  // header reads as an empty string here.
  EXPECT_EQ(other.requests().at(0).header("authorization"), "");
}

TEST_F(GuardedClient, TotalTimeOutCoversTheWholeRequest) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return ScriptedResponse{};
  });
  exempt(server);
  OutboundRequest request;
  request.url = server.base_url() + "/slow";
  request.timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  const auto result = client_->send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, OutboundError::Kind::timeout);
  // The bound lies below the handler's 800 ms, so passing it proves the client gave up on its own
  // instead of waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST_F(GuardedClient, ReportsBodiesThatAreTooLargeOrCutOff) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
    ScriptedResponse response{200, "OK", {}, std::string(1000, 'x')};
    response.drop_mid_body = request.target == "/cut";
    return response;
  });
  exempt(server);
  OutboundRequest request;
  request.url = server.base_url() + "/big";
  // The limit is inclusive: a body of exactly 1000 bytes is complete at 1000 and too large at 999.
  request.max_body_bytes = 1000;
  EXPECT_EQ(client_->send(request).value().body_outcome, BodyOutcome::complete);
  request.max_body_bytes = 999;
  EXPECT_EQ(client_->send(request).value().body_outcome, BodyOutcome::too_large);

  // Once the head has arrived the call succeeds even if the body breaks off, so callers must look
  // at body_outcome before using the body.
  const auto cut = client_->get(server.base_url() + "/cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body_outcome, BodyOutcome::failed);
}

TEST_F(GuardedClient, RefusesOtherSchemes) {
  for (const char* url : {"ftp://example.com/file", "file:///etc/passwd", "gopher://example.com/"}) {
    const auto result = client_->get(url);
    ASSERT_FALSE(result) << url;
    // The kind differs from the guard's refusal, so a caller can tell an unsupported scheme from a
    // forbidden address.
    EXPECT_EQ(result.error().kind, OutboundError::Kind::invalid_url) << url;
  }
}

TEST_F(GuardedClient, SendsTheCanonicalUrlNotTheTextItWasGiven) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{}; });
  ::setenv("TOVIK_TEST_HOST_REDIRECT", server.redirect_entry("pages.test").c_str(), 1);
  const std::string port = std::to_string(server.port());
  // The outer blanks go, scheme and host become lower case, the dot segments of /a/./b/../c
  // collapse to /a/c, the space and quotes are percent-encoded and the fragment is not sent. A
  // guard judging the raw text could decide on a different target from the one contacted.
  ASSERT_TRUE(client_->get(" HTTP://Pages.TEST:" + port + "/a/./b/../c d?q=\"x\"#frag\n"));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/a/c%20d?q=%22x%22");
  EXPECT_EQ(server.requests()[0].header("host"), "pages.test:" + port);
  EXPECT_EQ(client_->get("http://pages test/").error().kind, OutboundError::Kind::invalid_url);
}

TEST_F(GuardedClient, HostRedirectReachesOnlyTheNamedStandIn) {
  // The handler needs the server's own port, which is known only after construction. It is atomic
  // because the server may read it from a different thread.
  std::atomic<std::uint16_t> own_port{0};
  LoopbackHttpServer server([&](const RecordedRequest& request) {
    if (request.target == "/to-literal") return redirect_to("http://127.0.0.1:" + std::to_string(own_port) + "/");
    return ScriptedResponse{200, "OK", {}, "stand-in"};
  });
  own_port = server.port();
  ::setenv("TOVIK_TEST_HOST_REDIRECT", server.redirect_entry("pages.test").c_str(), 1);
  EXPECT_EQ(client_->get(server.url_for("pages.test") + "/").value().body, "stand-in");
  // No port is given, so the URL means port 80, yet the mapping still leads to the server's real
  // port.
  EXPECT_EQ(client_->get("http://pages.test/").value().body, "stand-in");  // any port of the name
  // The mapping hangs on the host name alone: the same server, addressed by its literal address,
  // is refused both directly and as a redirect target.
  const auto literal = client_->get(server.base_url() + "/");
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().kind, OutboundError::Kind::refused);
  const auto redirected = client_->get("http://pages.test/to-literal");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, OutboundError::Kind::refused);
}

TEST_F(GuardedClient, HttpsStandInWithTheTestAuthority) {
  // The certificate covers this one name, while both names are mapped to the server below. The
  // failure for other.test therefore comes from the name check, not from an unreachable host.
  testing::TestCertificates certs({"enclave.test"});
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, "secure"}; },
                            testing::TlsFiles{certs.cert_file(), certs.key_file()});
  ::setenv("TOVIK_TEST_HOST_REDIRECT", (server.redirect_entry("enclave.test") + "," + server.redirect_entry("other.test")).c_str(), 1);
  // The authority that signed the certificate is still unknown to the client, so the TLS handshake
  // fails and is reported as a transport error. The same client succeeds once the CA file is
  // named.
  const auto untrusted = client_->get("https://enclave.test/");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, OutboundError::Kind::transport) << untrusted.error().message;

  ::setenv("TOVIK_TEST_CA_FILE", certs.ca_file().c_str(), 1);
  EXPECT_EQ(client_->get("https://enclave.test/").value().body, "secure");
  EXPECT_FALSE(client_->get("https://other.test/")) << "the certificate names another host";
}

TEST_F(GuardedClient, KeepsAPrefixAndStopsReadingAnEndlessBody) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    ScriptedResponse response{200, "OK", {{"Content-Type", "text/html"}}, std::string(4096, 'x')};
    response.endless = true;
    return response;
  });
  exempt(server);
  OutboundRequest request;
  request.url = server.base_url() + "/endless";
  request.max_body_bytes = 262144;
  request.keep_prefix = true;
  const auto started = std::chrono::steady_clock::now();
  const auto result = client_->send(request);
  ASSERT_TRUE(result) << result.error().message;
  // With keep_prefix, reaching the limit is a normal end: the body holds exactly the permitted
  // number of bytes and the outcome says it was cut.
  EXPECT_EQ(result->body_outcome, BodyOutcome::cut);
  EXPECT_EQ(result->body.size(), 262144u);
  // The body has no end, so a client that read on would return only when its time-out expired.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "stopped long before the time-out";

  request.url = server.base_url() + "/endless";
  request.max_body_bytes = 10;
  // Without keep_prefix the same overflow counts as too large, so the flag alone decides between a
  // usable prefix and a rejected body.
  request.keep_prefix = false;
  EXPECT_EQ(client_->send(request).value().body_outcome, BodyOutcome::too_large);
}

TEST_F(GuardedClient, BodyIsSkippedWhenTheHeadAloneRefusesIt) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
    ScriptedResponse response{200, "OK", {{"Content-Type", request.target == "/image" ? "image/png" : "text/html"}},
                              std::string(65536, 'x')};
    response.endless = true;
    return response;
  });
  exempt(server);
  OutboundRequest request;
  std::vector<std::string> seen;
  // Called with the status and headers before the body is read; returning false ends the transfer
  // there. The comparison below is exact, so it relies on header names arriving in lower case.
  request.wants_body = [&](long status, const std::vector<OutboundHeader>& headers) {
    const auto type = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.name == "content-type"; });
    seen.push_back(std::to_string(status) + " " + (type == headers.end() ? "" : type->value));
    return type != headers.end() && type->value.starts_with("image/");
  };
  request.url = server.base_url() + "/page";
  const auto skipped = client_->send(request);
  ASSERT_TRUE(skipped) << skipped.error().message;
  // A skipped body is not an error: status and headers remain usable, and the endless body does
  // not hold the call up.
  EXPECT_EQ(skipped->body_outcome, BodyOutcome::skipped);
  EXPECT_TRUE(skipped->body.empty());
  EXPECT_EQ(*skipped->header("content-type"), "text/html");

  request.url = server.base_url() + "/image";
  request.max_body_bytes = 100000;
  // Approval by the callback does not lift the size limit, so the endless image still ends as too
  // large.
  EXPECT_EQ(client_->send(request).value().body_outcome, BodyOutcome::too_large);
  // The callback ran once for each request, in order.
  EXPECT_EQ(seen, (std::vector<std::string>{"200 text/html", "200 image/png"}));
}

}  // namespace
}  // namespace tovik
