/*
 * Runs external sign-ins from start to finish against three loopback servers that play GitHub,
 * Google and Steam. A start keeps the client's state and challenge in a pending table; the
 * provider's callback takes that entry and hands a one-time code to the browser; the exchange
 * trades the code, the same state and the client's verifier for a session or a second-factor
 * ticket. The steps must run in this order, since each uses up what the one before it stored. The
 * fixture's scripted profiles and clock can be changed between steps to steer answers and expiry.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <regex>

#include "server/auth/external_accounts.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/totp.hpp"
#include "server/base/crypto.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/base/web_url.hpp"
#include "server/http/rate_limit.hpp"
#include "server/routes/oauth.hpp"
#include "server/routes/two_factor.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

// Must itself pass oauth::is_valid_state(). It can be started again within a test once a callback
// has used up the earlier start.
const std::string state_text = "client-made-state_0123456789";
// The starting client's own verifier, and the challenge it sends with its start.
const std::string client_verifier = "the-client-keeps-this-verifier-to-itself-0123";

// The challenge is the base64url form of the raw SHA-256 digest, not of its hex text. The 32 bytes
// take 43 characters without padding, so a challenge of 42 characters is one short.
std::string challenge_of(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Tests chain start(), a provider's callback through get(), handed_code() and exchange(). The
// defaults of these helpers fit together, and a test overrides just the value it wants to be
// wrong.
class ExternalSignIn : public FilesTest {
 protected:
  // The servers' handlers read the profile strings at each request, so a test can change a profile
  // between two sign-ins. Those strings are declared after the servers and are built later, so no
  // request may be sent while the members are still being initialized.
  ExternalSignIn()
      : github_([this](const RecordedRequest& request) { return answer_github(request); }, tls()),
        steam_([this](const RecordedRequest& request) { return answer_steam(request); }, tls()),
        google_([this](const RecordedRequest& request) { return answer_google(request); }, tls()) {
    state_.oauth_pending = std::make_shared<PendingSignIns>();
    state_.oauth_results = std::make_shared<FinishedSignIns>();
    // The second origin is listed here and still refused as a return address, which
    // StartsAreCheckedBeforeTheyAreKept relies on.
    state_.cors_origins = {"http://localhost:5173", "tovik://localhost"};
    // Expiry follows steady_, so adding seconds to that field ages entries without any waiting.
    state_.clock.monotonic = [this] { return steady_; };
    // Both hosts of a provider lead to one server, which tells requests apart by their path alone.
    redirect_hosts({{"github.com", &github_}, {"api.github.com", &github_}, {"steamcommunity.com", &steam_},
                    {"api.steampowered.com", &steam_}, {"oauth2.googleapis.com", &google_},
                    {"www.googleapis.com", &google_}});
    set_env("GITHUB_CLIENT_ID", "gh-id");
    set_env("GITHUB_CLIENT_SECRET", "gh-secret");
    set_env("STEAM_API_KEY", "steam-key");
    // The callback addresses are built on this base. The expected redirects and the return_to in
    // steam_query() repeat it, so they must change together.
    set_env("OAUTH_REDIRECT_BASE", "https://chat.example/api/v1");
    // Google starts out unconfigured so that its refusal can be tested; tests that sign in with it
    // set the id themselves.
    unset_env("GOOGLE_CLIENT_ID");
  }

  // Matches the whole target, so a request to any other path gets a 404. The address comes from
  // its own endpoint because the scripted user has no email field.
  ScriptedResponse answer_github(const RecordedRequest& request) {
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    if (request.target == "/login/oauth/access_token") return {200, "OK", json, R"({"access_token":"gh-token"})"};
    if (request.target == "/user") return {200, "OK", json, github_user_};
    if (request.target == "/user/emails") return {200, "OK", json, github_emails_};
    return {404, "Not Found", {}, ""};
  }
  ScriptedResponse answer_google(const RecordedRequest& request) {
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    if (request.target == "/token") return {200, "OK", json, R"({"access_token":"g-token"})"};
    if (request.target == "/oauth2/v2/userinfo") return {200, "OK", json, google_user_};
    return {404, "Not Found", {}, ""};
  }
  // Only the check of an assertion has a path of its own; any other request gets the player's
  // profile.
  ScriptedResponse answer_steam(const RecordedRequest& request) {
    if (request.target == "/openid/login") return {200, "OK", {}, steam_check_};
    return {200, "OK", {{"Content-Type", "application/json"}},
            R"({"response":{"players":[{"personaname":"Gabe","avatarfull":"https://img.example/a.jpg"}]}})"};
  }

  // Sends the request without a signed-in user. The query goes in as it is, so callers must
  // percent-encode it themselves.
  Answer get(http::Response (*handler)(const AppState&, http::Request&), std::string query,
             std::vector<std::string> params = {}) {
    return send(handler, "", {std::move(params), std::move(query), std::nullopt, {}, {}});
  }
  // `extra` is appended unchanged and needs its own leading "&".
  Answer start(const std::string& provider, const std::string& state = state_text, const std::string& extra = {}) {
    return get(&oauth::oauth_start, "state=" + state + "&challenge=" + challenge_of(client_verifier) + extra,
               {provider});
  }
  // The default state and verifier match those of start(), so exchange(code) is the honest
  // client's call.
  Answer exchange(const std::string& code, const std::string& state = state_text,
                  const std::string& verifier = client_verifier) {
    return send(&oauth::oauth_exchange, "",
                {{}, {}, boost::json::serialize(boost::json::object{{"code", code}, {"state", state}, {"verifier", verifier}}),
                 "application/json", {}});
  }
  // The hand-over code in a callback's answer to the signing browser: in the desktop link of its
  // page, or in the fragment of its redirect to the web client. Empty when there is none.
  std::string handed_code(const Answer& answer) {
    // The location comes from header() and not from `answer`, so call this before sending another
    // request.
    const std::string text = answer.status == 303 ? header("location") : answer.body;
    // The first group matches the desktop link, where HTML may spell "&" as "&amp;"; the second
    // matches the fragment for the web client. One match fills just one of the two.
    const std::regex code("sign-in\\?code=([A-Za-z0-9_-]{43})&(?:amp;)?state=|#sign_in_code=([A-Za-z0-9_-]{43})&state=");
    std::smatch match;
    if (!std::regex_search(text, match, code)) return {};
    return match[1].matched ? match[1].str() : match[2].str();
  }
  // Builds the assertion Steam's redirect would carry, with the claimed id as the one part a test
  // can change. The state stands both in the query and inside return_to, whose own "?" and "="
  // form_urlencoded() escapes.
  std::string steam_query(const std::string& claimed = "https://steamcommunity.com/openid/id/76561197960287930") {
    const std::string return_to = "https://chat.example/api/v1/auth/oauth/steam/callback?state=" + state_text;
    return "state=" + state_text + "&" +
           form_urlencoded({{"openid.mode", "id_res"},
                            {"openid.op_endpoint", "https://steamcommunity.com/openid/login"},
                            {"openid.claimed_id", claimed},
                            {"openid.return_to", return_to},
                            {"openid.signed", "signed,op_endpoint,claimed_id,identity,return_to"}});
  }

  LoopbackHttpServer github_;
  LoopbackHttpServer steam_;
  LoopbackHttpServer google_;
  std::string google_user_ =
      R"({"id":"g-77","email":"Ada.L@example.com","verified_email":true,"name":"Ada","picture":"https://p.example/a.png"})";
  // Has no display name, so the account is expected to show the login "Octo.Cat" and to use
  // "octocat" as its username.
  std::string github_user_ = R"({"id":42,"login":"Octo.Cat","name":null,"avatar_url":"https://a.example/o.png"})";
  std::string github_emails_ = R"([{"email":"octo@example.com","primary":true,"verified":true}])";
  // The verdict is a line of its own; a test below replaces it with one that merely contains the
  // same words.
  std::string steam_check_ = "ns:http://specs.openid.net/auth/2.0\nis_valid:true\n";
  // Starts at the real time and then stands still until a test adds to it.
  Clock::SteadyTime steady_ = std::chrono::steady_clock::now();
};

// Fills the pending table from many addresses to reach the overall bound, then lets everything
// expire and fills one address's share to reach the bound per address.
TEST_F(ExternalSignIn, StartsAreBoundedInAllAndPerAddressUntilTheyExpire) {
  // Makes the forwarded header count as the client's address, so one test can pose as thousands of
  // clients.
  state_.trust_proxy = true;
  const std::string challenge = challenge_of(client_verifier);
  std::string retry_after;
  // Straight to the handler: the route's own checks are the subject here, not the service's.
  const auto start_from = [&](const std::string& address, std::size_t n) {
    http::Request request;
    // Padding the number to twelve digits gives states of 24 characters, above the minimum of 22,
    // and a different one for each n.
    request.query = fmt::format("state=flood-state-{:012}&challenge={}", n, challenge);
    request.params.push_back({"provider", "github"});
    request.headers.add("x-forwarded-for", address);
    auto answer = oauth::oauth_start(state_, request);
    const std::string* wait = answer.headers.find("retry-after");
    // Overwritten by each call, so it belongs to the latest start and is empty when the header is
    // absent.
    retry_after = wait ? *wait : "";
    return answer;
  };
  // The third part runs from 0 to 19 and the fourth from 0 to 249, which gives 20 × 250 = 5,000
  // addresses. For example, n = 4,999 gives 10.3.19.249.
  const auto address_of = [](std::size_t n) { return fmt::format("10.3.{}.{}", n / 250 % 20, n % 250); };
  // 50,000 starts from 5,000 addresses: the table fills to its bound, and no further.
  std::size_t kept = 0;
  // Each address comes round ten times. Both outcomes are expected in this loop, so it counts the
  // kept starts and checks every refusal.
  for (std::size_t n = 0; n < 50'000; ++n) {
    const auto answer = start_from(address_of(n % 5'000), n);
    if (answer.status == 307u) {
      ++kept;
    } else {
      ASSERT_EQ(answer.status, 503u) << n;
      ASSERT_NE(answer.body.find("Too many sign-ins are in progress"), std::string::npos) << answer.body;
      // std::stoi throws on an empty string, so a refusal without the header fails the test as
      // well.
      const int wait = std::stoi(retry_after);
      ASSERT_GE(wait, 1);
      ASSERT_LE(wait, 600);
    }
  }
  EXPECT_EQ(kept, PendingSignIns::default_bounds.total);
  // The size equals the number kept, so refused starts took no place and pushed nobody out.
  EXPECT_EQ(state_.oauth_pending->size(), PendingSignIns::default_bounds.total);
  // An address that has not started anything is refused too, since the table as a whole is full.
  EXPECT_EQ(start_from("192.0.2.1", 60'000).status, 503u);

  // Once they have expired, starts are kept again, each address up to its share.
  steady_ += std::chrono::seconds(600);
  for (std::size_t n = 0; n < PendingSignIns::default_bounds.per_owner; ++n) {
    EXPECT_EQ(start_from("192.0.2.1", 70'000 + n).status, 307u) << n;
  }
  const auto crowded = start_from("192.0.2.1", 80'000);
  EXPECT_EQ(crowded.status, 503u);
  EXPECT_NE(crowded.body.find("Too many sign-ins are in progress from this address"), std::string::npos);
  // The clock has not moved since this address's first start, so the wait is the full lifetime of
  // an entry.
  EXPECT_EQ(retry_after, "600");
  EXPECT_EQ(start_from("192.0.2.2", 80'001).status, 307u);
  // The share of the first address plus one start from the second; the expired entries no longer
  // count.
  EXPECT_EQ(state_.oauth_pending->size(), PendingSignIns::default_bounds.per_owner + 1);
}

// The input holds all five characters that matter in HTML. The search includes the paragraph tag,
// so the text must be escaped where the page shows it.
TEST_F(ExternalSignIn, PagesEscapeTheirMessage) {
  const std::string page = oauth::error_html("<b>\"x\" & 'y'</b>");
  EXPECT_NE(page.find("<p style=\"color:#8a8a9a;\">&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27;&lt;/b&gt;</p>"),
            std::string::npos);
}

// Checks the rule for states by itself, then sends starts that must be refused and looks at the
// pending table after each group.
TEST_F(ExternalSignIn, StartsAreCheckedBeforeTheyAreKept) {
  // Lengths 22 and 256 pass while 21 and 257 fail. Of the punctuation tried, "-" and "_" pass, and
  // "/", "." and "+" do not.
  const std::pair<std::string, bool> states[] = {
      {std::string(21, 'a'), false}, {std::string(22, 'a'), true}, {std::string(256, 'Z'), true},
      {std::string(257, 'a'), false}, {std::string(22, 'a') + "/", false}, {std::string(22, 'a') + ".", false},
      {std::string(22, 'a') + "+", false}, {"abcdefghij-_0123456789", true},
  };
  for (const auto& [state, valid] : states) EXPECT_EQ(oauth::is_valid_state(state), valid) << state;

  struct Case {
    std::string query;
    std::string page_text;
  };
  const std::string challenge = "&challenge=" + challenge_of(client_verifier);
  // Each row has one thing wrong, so the text of the page tells which check refused it. The last
  // return address differs from an allowed origin only by its final slash, so the comparison is
  // exact.
  const Case refused[] = {
      {"state=short" + challenge, "Invalid state parameter"},
      {"state=" + state_text, "Invalid challenge parameter"},
      {"state=" + state_text + "&challenge=" + std::string(42, 'a'), "Invalid challenge parameter"},
      {"state=" + state_text + challenge + "&return_to=https%3A%2F%2Fevil.example", "Invalid return address"},
      {"state=" + state_text + challenge + "&return_to=tovik%3A%2F%2Flocalhost", "Invalid return address"},
      {"state=" + state_text + challenge + "&return_to=http%3A%2F%2Flocalhost%3A5173%2F", "Invalid return address"},
  };
  // Refusals here are HTML pages for a browser, so the message is looked for in the body and not
  // through error().
  for (const auto& c : refused) {
    EXPECT_NE(get(&oauth::oauth_start, c.query, {"github"}).body.find(c.page_text), std::string::npos) << c.query;
  }
  EXPECT_EQ(state_.oauth_pending->size(), 0u);

  // Nor is a start kept for a provider that is unknown or not configured.
  EXPECT_NE(start("Google").body.find("Unknown provider"), std::string::npos);
  // Provider names are case-sensitive: "Google" is unknown, while "google" is known and fails for
  // lack of configuration.
  EXPECT_NE(start("google").body.find("Google OAuth not configured"), std::string::npos);
  EXPECT_EQ(state_.oauth_pending->size(), 0u);

  // The space shows that the client id is percent-encoded in the redirect, as "g%20id".
  set_env("GOOGLE_CLIENT_ID", "g id");
  ASSERT_EQ(start("google").status, 307u);
  // Two verifiers are in play. The client keeps its own for the exchange; this one is made by the
  // server, stays in the pending entry and reaches Google first as a challenge and then in the
  // token request.
  const std::string verifier = state_.oauth_pending->get(state_text)->value.verifier;
  EXPECT_NE(verifier, client_verifier);
  EXPECT_EQ(header("location"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=g%20id&redirect_uri=https%3A%2F%2Fchat.example"
            "%2Fapi%2Fv1%2Fauth%2Foauth%2Fgoogle%2Fcallback&response_type=code&scope=openid%20email%20profile&state=" +
                state_text + "&code_challenge=" + challenge_of(verifier) + "&code_challenge_method=S256");
}

// Follows one sign-in through redirect, callback page and exchange, then checks that neither the
// code nor the state works a second time.
TEST_F(ExternalSignIn, GitHubHandsOverOnceToTheBrowserThatSignedIn) {
  ASSERT_EQ(start("github").status, 307u);
  EXPECT_EQ(header("location"), "https://github.com/login/oauth/authorize?client_id=gh-id&redirect_uri=https%3A%2F%2F"
                                "chat.example%2Fapi%2Fv1%2Fauth%2Foauth%2Fgithub%2Fcallback&scope=user:email&state=" +
                                    state_text);
  const auto page = get(&oauth::github_callback, "code=c1&state=" + state_text);
  EXPECT_EQ(github_.requests().front().body, "client_id=gh-id&client_secret=gh-secret&code=c1");
  const std::string code = handed_code(page);
  ASSERT_FALSE(code.empty()) << page.body;
  // The page must escape the "&" in its link, while handed_code() returns the code alone.
  const std::string link = "tovik://sign-in?code=" + code + "&amp;state=" + state_text;
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"" + link + "\""), std::string::npos);

  const auto handed = exchange(code);
  ASSERT_EQ(handed.status, 200u) << handed.body;
  EXPECT_EQ(handed.json.at("status").as_string(), "ok");
  const auto& user = handed.json.at("user");
  EXPECT_EQ(user.at("username").as_string(), "octocat");
  EXPECT_EQ(user.at("display_name").as_string(), "Octo.Cat");
  EXPECT_EQ(user.at("email").as_string(), "octo@example.com");
  EXPECT_TRUE(user.at("email_verified").as_bool());
  const std::string token(handed.json.at("token").as_string());
  // The token's subject must be the id of the user in the same answer.
  EXPECT_EQ(tovik::auth::validate_token(state_.jwt_secret, token, tovik::now()).value().sub, text(user.at("id")));
  // The first exchange used the code up, so repeating it with the right state and verifier fails.
  EXPECT_EQ(exchange(code).error(), "Invalid or expired sign-in code");

  // The same state cannot be used twice; the same person signs in to the same account again.
  EXPECT_NE(get(&oauth::github_callback, "code=c2&state=" + state_text).body.find("Invalid OAuth state"),
            std::string::npos);
  // The callback took the earlier entry away, so the same state can be started afresh.
  start("github");
  // The login changes but the id stays 42. The sign-in must lead to the same account, and the
  // count below shows that no second one was made.
  github_user_ = R"({"id":42,"login":"renamed"})";
  const auto again = exchange(handed_code(get(&oauth::github_callback, "code=c3&state=" + state_text)));
  EXPECT_EQ(again.json.at("user").at("id"), user.at("id"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE password_hash = '!oauth'"), 1);
}

TEST_F(ExternalSignIn, AStartFinishedInAnotherBrowserGivesItsStarterNothing) {
  // The starter chose the state and holds the verifier; someone else's browser finished the start.
  ASSERT_EQ(start("github").status, 307u);
  const auto victims_page = get(&oauth::github_callback, "code=c1&state=" + state_text);
  const std::string code = handed_code(victims_page);
  ASSERT_FALSE(code.empty());

  // What the starter can ask, knowing everything but the code the other browser was given.
  EXPECT_EQ(exchange("").error(), "Invalid or expired sign-in code");
  EXPECT_EQ(exchange(state_text).error(), "Invalid or expired sign-in code");
  // Has the length and alphabet of a real code but was never issued.
  EXPECT_EQ(exchange(std::string(43, 'A')).error(), "Invalid or expired sign-in code");
  // Asks the start route for a provider called "poll"; its answer must contain neither a token nor
  // the code.
  const auto polled = get(&oauth::oauth_start, "state=" + state_text, {"poll"});
  EXPECT_EQ(polled.body.find("token"), std::string::npos);
  EXPECT_EQ(polled.body.find(code), std::string::npos);

  // The other browser's client did not start this sign-in and has no verifier for it: a code it is
  // handed cannot be exchanged without one, and is spent by the try.
  EXPECT_EQ(exchange(code, state_text, "a-verifier-of-its-own").error(), "Invalid or expired sign-in code");
  // Now the state and the verifier are both right, yet the failed try has already used up the
  // code.
  EXPECT_EQ(exchange(code).error(), "Invalid or expired sign-in code");
  EXPECT_EQ(state_.oauth_results->size(), 0u);
}

TEST_F(ExternalSignIn, AWebClientIsSentBackToItsOwnOrigin) {
  set_env("GOOGLE_CLIENT_ID", "g-id");
  set_env("GOOGLE_CLIENT_SECRET", "g-secret");
  // The return address is the percent-encoded form of the first allowed origin, without a path.
  ASSERT_EQ(start("google", state_text, "&return_to=http%3A%2F%2Flocalhost%3A5173").status, 307u);
  // Must be read before the callback, which removes the pending entry.
  const std::string verifier = state_.oauth_pending->get(state_text)->value.verifier;

  const auto back = get(&oauth::google_callback, "code=c1&state=" + state_text);
  ASSERT_EQ(back.status, 303u) << back.body;
  const std::string code = handed_code(back);
  // The code travels in the fragment, the part after "#", which browsers do not send to the web
  // server.
  EXPECT_EQ(header("location"), "http://localhost:5173/#sign_in_code=" + code + "&state=" + state_text);
  const auto token_request = google_.requests().front();
  EXPECT_EQ(token_request.target, "/token");
  EXPECT_NE(token_request.body.find("code_verifier=" + verifier), std::string::npos);
  EXPECT_NE(token_request.body.find("client_secret=g-secret"), std::string::npos);
  EXPECT_NE(token_request.body.find("grant_type=authorization_code"), std::string::npos);

  // Another state than the start's is no proof either.
  const auto handed = exchange(code, "another-state-0123456789");
  EXPECT_EQ(handed.error(), "Invalid or expired sign-in code");

  // A new start is needed because the first one's entry went with its callback.
  start("google", state_text, "&return_to=http%3A%2F%2Flocalhost%3A5173");
  const auto signed_in = exchange(handed_code(get(&oauth::google_callback, "code=c2&state=" + state_text)));
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  EXPECT_EQ(signed_in.json.at("user").at("display_name").as_string(), "Ada");
  EXPECT_TRUE(signed_in.json.at("user").at("email_verified").as_bool());

  // A profile without an id signs nobody in.
  start("google");
  // The profile is read during the callback, so changing it after the start is early enough.
  google_user_ = R"({"email":"x@example.com"})";
  EXPECT_NE(get(&oauth::google_callback, "code=c3&state=" + state_text).body.find("No user ID from Google"),
            std::string::npos);
}

// An account with a second factor must get a ticket instead of a token, and the ticket then goes
// through the same verify route as after a password.
TEST_F(ExternalSignIn, AnEnabledSecondFactorIsAskedForAsAfterAPassword) {
  state_.totp_limiter = std::make_shared<RateLimiter>(5, 900);
  start("github");
  const auto first = exchange(handed_code(get(&oauth::github_callback, "code=c1&state=" + state_text)));
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string user_id = text(first.json.at("user").at("id"));
  const auth::TotpSecret secret = auth::generate_totp_secret();
  // The first sign-in creates the account, and the factor is then switched on directly in the
  // database. The seed has to be encrypted with the key derived from jwt_secret, since verify()
  // has to recover it.
  exec("UPDATE users SET totp_enabled = 1, totp_secret = '" +
       auth::encrypt_seed(auth::totp_seed_key(state_.jwt_secret), secret) + "' WHERE id = '" + user_id + "'");

  start("github");
  const auto pending = exchange(handed_code(get(&oauth::github_callback, "code=c2&state=" + state_text)));
  ASSERT_EQ(pending.status, 200u) << pending.body;
  EXPECT_EQ(pending.json.at("status").as_string(), "pending_2fa");
  EXPECT_FALSE(pending.json.as_object().contains("token"));
  const std::string ticket = text(pending.json.at("ticket"));
  // The ticket must be stored for this very user, because the verify request itself names no user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_logins WHERE ticket = '" + ticket + "' AND user_id = '" + user_id + "'"),
            1);

  // The second step is the password sign-in's, with its limits: a wrong code spends the ticket.
  const auto verify = [&](const std::string& ticket_text, const std::string& code) {
    return send(&two_factor::verify, "",
                {{}, {}, boost::json::serialize(boost::json::object{{"ticket", ticket_text}, {"code", code}, {"kind", "totp"}}),
                 "application/json", {}});
  };
  // One-time codes depend on the wall clock in Unix seconds, not on the steady_ time that governs
  // expiry.
  const auto now = std::chrono::floor<std::chrono::seconds>(state_.clock.wall()).time_since_epoch().count();
  const std::string code = auth::totp_code_at(secret, now);
  // Makes sure the code is wrong even when the right one happens to be "000000".
  EXPECT_EQ(verify(ticket, code == "000000" ? "111111" : "000000").error(), "Invalid 2FA code");
  EXPECT_EQ(verify(ticket, code).error(), "Invalid or expired login ticket");
  start("github");
  const auto again = exchange(handed_code(get(&oauth::github_callback, "code=c3&state=" + state_text)));
  // The code that failed with the spent ticket works with a new one, so it was the ticket that was
  // refused and not the code.
  const auto signed_in = verify(text(again.json.at("ticket")), code);
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  EXPECT_EQ(text(signed_in.json.at("user").at("id")), user_id);
}

TEST_F(ExternalSignIn, OldEntriesExpire) {
  start("github");
  // An entry is expired at exactly 600 seconds, not just after them.
  steady_ += std::chrono::seconds(600);
  EXPECT_NE(get(&oauth::github_callback, "code=c&state=" + state_text).body.find("OAuth session expired"),
            std::string::npos);
  start("github");
  const std::string code = handed_code(get(&oauth::github_callback, "code=c&state=" + state_text));
  // A handed code lives 300 seconds, half as long as a start, and is likewise expired at the limit
  // itself.
  steady_ += std::chrono::seconds(300);
  EXPECT_EQ(exchange(code).error(), "Invalid or expired sign-in code");
}

TEST_F(ExternalSignIn, SteamAssertionsAreCheckedBeforeTheyCount) {
  const std::string forged_return = "state=" + state_text + "&" +
                                    form_urlencoded({{"openid.claimed_id", "https://steamcommunity.com/openid/id/1"},
                                                     {"openid.return_to", "https://evil.example/"},
                                                     {"openid.op_endpoint", "https://steamcommunity.com/openid/login"},
                                                     {"openid.signed", "claimed_id,return_to"}});
  // The three queries fail on a foreign return address with too few signed fields, on an id that
  // is not all digits, and on an id from another host.
  const std::string cases[] = {forged_return, steam_query("https://steamcommunity.com/openid/id/12x"),
                               steam_query("https://evil.example/openid/id/1")};
  for (const auto& query : cases) {
    // Every case gets its own start, so it can't fail merely because an earlier callback used up
    // the state.
    start("steam");
    EXPECT_NE(get(&oauth::steam_callback, query).body.find("Steam authentication invalid"), std::string::npos);
  }
  // The refusals came from checks on the query alone; Steam was never asked.
  EXPECT_EQ(steam_.request_count(), 0u);

  // The second line contains "is_valid:true" but does not begin with it, so a plain text search
  // would wrongly accept this answer.
  steam_check_ = "is_valid:false\nx:is_valid:true\n";
  start("steam");
  EXPECT_NE(get(&oauth::steam_callback, steam_query()).body.find("Steam authentication invalid"), std::string::npos);
  // The assertion is sent back to Steam with its mode changed from id_res to check_authentication.
  EXPECT_NE(steam_.requests().back().body.find("openid.mode=check_authentication"), std::string::npos);

  steam_check_ = "ns:x\nis_valid:true\n";
  start("steam");
  const auto handed = exchange(handed_code(get(&oauth::steam_callback, steam_query())));
  ASSERT_EQ(handed.status, 200u);
  // "steam_" and the 17 digits make 23 characters, and the username is cut to 20, which drops the
  // last three digits.
  EXPECT_EQ(handed.json.at("user").at("username").as_string(), "steam_76561197960287");
  EXPECT_TRUE(handed.json.at("user").at("email").is_null());
}

// Letters are lowercased, "É" among them, and characters such as "." and "!" are dropped while "-"
// and "_" stay. When nothing is left, as with "...", the name becomes "user".
TEST(ExternalUsernames, Sanitizing) {
  const std::pair<std::string, std::string> cases[] = {
      {"John.Smith", "johnsmith"}, {"...", "user"}, {"a", "a"}, {"steam_76561197960287930", "steam_76561197960287"},
      {"ÉLODIE", "élodie"}, {"ab-c_d!e", "ab-c_de"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(tovik::auth::sanitize_username(base), expected) << base;
}

}  // namespace
}  // namespace tovik::routes::testing
