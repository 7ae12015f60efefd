/*
 * Holds turns of one kind in the shared OutsideCalls counter, then calls the route that needs such
 * a turn and checks how it is refused. No real call has to be in progress: the turns kept in held_
 * stand for calls still running. The outside hosts are all redirected to one loopback server, so a
 * call that is let through reaches nothing beyond the test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/base/outside_calls.hpp"
#include "server/routes/ai.hpp"
#include "server/routes/giphy.hpp"
#include "server/routes/link_preview.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

// The routes that call outside hosts, each at its caller's cap and at its kind's cap: 503 with
// "retry-after" and the kind's text, before anything is sent.
class OutsideCallCaps : public FilesTest {
 protected:
  OutsideCallCaps() : site_([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, ""}; }) {
    redirect_hosts({{"pages.test", &site_}, {"api.giphy.com", &site_}, {"enclave-a.tinfoil.sh", &site_}});
    set_env("GIPHY_API_KEY", "test-key");
    set_env("TINFOIL_API_KEY", "key");
    set_env("TINFOIL_ORIGIN", "https://tinfoil.example");
    use_client_timeout(std::chrono::milliseconds(300));  // calls let through need not succeed
  }

  // Takes `count` turns of `kind` for `caller` and keeps them.
  void hold(OutsideCall kind, const std::string& caller, std::size_t count) {
    // The ASSERT leaves only this helper when a turn is refused; the test itself goes on, already
    // marked as failed. Asking for more than per_caller turns for one caller would end that way.
    for (std::size_t i = 0; i < count; ++i) {
      auto turn = state_.outside_calls->try_enter(kind, caller);
      ASSERT_TRUE(turn) << caller;
      held_.push_back(std::move(*turn));
    }
  }
  // Takes the turns of `count` other callers, one each.
  void hold_others(OutsideCall kind, std::size_t count) {
    // A separate name for each turn fills the kind's total without bringing one of these callers
    // past a single turn.
    for (std::size_t i = 0; i < count; ++i) hold(kind, "other-" + std::to_string(i), 1);
  }

  LoopbackHttpServer site_;
  // As a member of the derived class this is destroyed before the inherited state_, so turns still
  // held at the end of a test go while the counter exists.
  std::vector<OutsideCalls::Turn> held_;
};

TEST_F(OutsideCallCaps, PastTheCapTheRoutesAnswer503WithRetryAfter) {
  struct Case {
    const char* route;
    OutsideCall kind;
    std::function<Answer(const std::string& user)> call;
    const char* text;
  };
  const Case cases[] = {
      {"link preview", OutsideCall::link_preview,
       [&, n = 0](const std::string& user) mutable {  // a new page each time: a cached one needs no turn
         // The page number grows across users too: alice's refused call asks for page1, then bob's
         // two calls ask for page2 and page3.
         return send_json(&link_preview::fetch_link_preview, user,
                          R"({"url":"http://pages.test/page)" + std::to_string(++n) + R"("})");
       },
       "Too many link previews at once; try again shortly"},
      {"image proxy", OutsideCall::image_proxy,
       [&](const std::string& user) {
         return send(&link_preview::proxy_image, user, {{}, "url=http%3A%2F%2Fpages.test%2Fa.png", std::nullopt, {}, {}});
       },
       "Too many images at once; try again shortly"},
      {"proxied images not yet read", OutsideCall::image_delivery,
       [&](const std::string& user) {
         // The same request as in the case above, with the delivery turns used up instead. The
         // route must refuse when either kind is full, and both refusals carry the same text.
         return send(&link_preview::proxy_image, user, {{}, "url=http%3A%2F%2Fpages.test%2Fa.png", std::nullopt, {}, {}});
       },
       "Too many images at once; try again shortly"},
      {"GIF search", OutsideCall::gif_search,
       [&](const std::string& user) { return send(&giphy::giphy_search, user, {{}, "q=cat", std::nullopt, {}, {}}); },
       "Too many GIF searches at once; try again shortly"},
      {"assistant relay", OutsideCall::assistant_relay,
       [&](const std::string& user) {
         return send(&ai::attested_chat, user,
                     {{}, {}, std::string("{}"), "application/json", {{"x-tinfoil-enclave-url", "https://enclave-a.tinfoil.sh"}}});
       },
       "Too many assistant requests at once; try again shortly"},
  };
  const auto& caps = state_.outside_calls->caps();
  for (const auto& c : cases) {
    // The caps are indexed by the kind's enum value, so both must keep the same order.
    const auto& cap = caps[static_cast<std::size_t>(c.kind)];
    hold(c.kind, "alice", cap.per_caller);
    const auto refused = c.call("alice");
    EXPECT_EQ(refused.status, 503u) << c.route;
    EXPECT_EQ(refused.json.at("error"), c.text) << c.route;
    // header() is not told which answer to read, so it is checked before bob's call brings another
    // one.
    EXPECT_EQ(header("retry-after"), "5") << c.route;
    // Only 503 is ruled out, since bob's call may still fail for reasons that have nothing to do
    // with turns.
    EXPECT_NE(c.call("bob").status, 503u) << c.route << ": another user has turns of his own";

    // Alice still holds per_caller turns, so the others take just the rest: with caps of 2 per
    // caller and 5 in total, three others take one each. Bob's call above must have given its turn
    // back by now, or the last of them would be refused.
    hold_others(c.kind, cap.total - cap.per_caller);
    EXPECT_EQ(c.call("bob").status, 503u) << c.route << ": the kind is at its cap";
    held_.clear();
  }
  const std::size_t before = site_.request_count();
  hold(OutsideCall::link_preview, "alice", caps[0].per_caller);
  EXPECT_EQ(site_.request_count(), before) << "refused calls sent nothing";
}

TEST_F(OutsideCallCaps, ACachedPreviewNeedsNoTurn) {
  ASSERT_EQ(send_json(&link_preview::fetch_link_preview, "alice", R"({"url":"http://pages.test/page"})").status, 200u);
  // Index 0 is taken to be link_preview, so this relies on that kind coming first in the enum.
  hold(OutsideCall::link_preview, "alice", state_.outside_calls->caps()[0].per_caller);
  EXPECT_EQ(send_json(&link_preview::fetch_link_preview, "alice", R"({"url":"http://pages.test/page"})").status, 200u);
  // A page not fetched before is refused, which proves that alice really was at her cap when the
  // cached page was answered.
  EXPECT_EQ(send_json(&link_preview::fetch_link_preview, "alice", R"({"url":"http://pages.test/other"})").status, 503u);
}

}  // namespace
}  // namespace tovik::routes::testing
