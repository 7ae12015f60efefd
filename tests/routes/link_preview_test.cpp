/*
 * Runs the link preview and image proxy handlers against loopback servers that answer for
 * pages.test and images.test. Each fixture has a function, page or image, that maps a request path
 * to a scripted answer: good, broken, slow or endless. The servers record what they receive, so
 * the counts show what was fetched, what came from the cache and what was refused before any
 * connection. Both fixtures keep their own port at hand, because some answers redirect to that
 * same server under a loopback address, where a followed redirect would succeed and be noticed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include "server/routes/link_preview.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace lp = routes::link_preview;
using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

// Holds both a title element and og:title so that the tests can tell which one was used.
const std::string og_page =
    R"(<html><head><title>Fallback</title><meta property="og:title" content="Open &amp; Graph">)"
    R"(<meta name="description" content="About it"><meta property="og:image" content="/cover.png">)"
    R"(<meta property="og:site_name" content="Pages"></head></html>)";

// The reason phrase is OK whatever the status, so a 404 page differs by its number alone.
ScriptedResponse html(std::string body, int status = 200) {
  return ScriptedResponse{status, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// One stand-in web site under "pages.test", with its pages by path.
class LinkPreviews : public FilesTest {
 protected:
  LinkPreviews()
      : site_([this](const RecordedRequest& request) { return page(request.target); }) {
    // The port is known once site_ exists, so it is stored afterwards for the redirecting pages.
    // It is atomic because the responder may read it on another thread.
    own_port_ = site_.port();
    redirect_hosts({{"pages.test", &site_}});
  }

  // Paths are compared with the whole target, query included: /og?n=5 is not /og and gets the
  // empty 404 at the end. The handler still answers such a request with 200 and null, which the
  // test of the cache bounds relies on.
  ScriptedResponse page(const std::string& path) {
    if (path == "/og") return html(og_page);
    if (path == "/title-only") return html("<TITLE lang=en>Just a title</TITLE>");
    if (path == "/image-only")
      return html(R"(<meta property="og:image" content="i.png"><meta property="og:site_name" content="S">)");
    if (path == "/missing") return html("<title>Not found</title>", 404);
    if (path == "/pdf") return ScriptedResponse{200, "OK", {{"Content-Type", "application/pdf"}}, "<title>x</title>"};
    if (path == "/upper") return ScriptedResponse{200, "OK", {{"Content-Type", "TEXT/HTML"}}, "<title>x</title>"};
    if (path == "/to-og") return redirect("/og");
    if (path == "/to-loopback") return redirect("http://127.0.0.1:" + std::to_string(own_port_) + "/og");
    // With its trailing dot the name passes the URL check, so the refusal has to come from the
    // address it resolves to.
    if (path == "/to-private-name") return redirect("http://localhost.:" + std::to_string(own_port_) + "/og");
    // 262144 bytes, or 256 KiB, of blanks put the title beyond the part of a page that is read.
    if (path == "/late-title") return html(std::string(262144, ' ') + "<title>Too late</title>");
    if (path == "/endless") {
      auto response = html("<title>Endless</title>" + std::string(8192, ' '));
      response.endless = true;
      return response;
    }
    if (path == "/trickle") {
      auto response = html("<title>Slow</title>");
      response.endless = true;
      // Chunks come far more often than the 600 ms time-out of the test, so a limit on single
      // reads would not end this page.
      response.pause = std::chrono::milliseconds(100);
      return response;
    }
    return html("", 404);
  }

  static ScriptedResponse redirect(std::string location) { return {302, "Found", {{"Location", std::move(location)}}, ""}; }

  Answer preview(const std::string& url) {
    // Serialised rather than pasted together, so quotes or backslashes in an address cannot break
    // the body.
    boost::json::object body{{"url", url}};
    return send_json(&lp::fetch_link_preview, "alice", boost::json::serialize(body));
  }
  std::size_t fetches(const std::string& path) const {
    std::size_t n = 0;
    // The comparison adds one or nothing. The query is part of the target, so /og does not count
    // /og?n=1.
    for (const auto& request : site_.requests()) n += request.target == path;
    return n;
  }

  LoopbackHttpServer site_;
  std::atomic<std::uint16_t> own_port_{0};
};

TEST_F(LinkPreviews, OnePageIsFetchedOnceHoweverItsAddressIsWritten) {
  const auto first = preview("http://pages.test/og");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body,
            R"({"url":"http://pages.test/og","title":"Open & Graph","description":"About it","image_url":"/cover.png",)"
            R"("site_name":"Pages"})");
  EXPECT_EQ(preview("http://pages.test/og").body, first.body);
  EXPECT_EQ(site_.requests().at(0).header("user-agent"), "Tovik/0.1");

  // Each answer names the address its own request gave.
  for (const std::string respelled : {"http://PAGES.test/og", "HTTP://pages.test:80/og", "http://pages.test/x/../og#top"}) {
    // Upper case, the default port, a path with .. and a fragment all lead to the cached page, so
    // the cache goes by the canonical address while the url field is filled in per answer.
    const auto answer = preview(respelled);
    EXPECT_NE(answer.body.find(R"("url":")" + respelled + R"(")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("title":"Open & Graph")"), std::string::npos) << answer.body;
  }
  // Five requests were made so far: the first, its repeat and three respelled ones.
  EXPECT_EQ(fetches("/og"), 1u);
  EXPECT_EQ(state_.link_preview_cache->size(), 1u);
}

TEST_F(LinkPreviews, LongAndManyAddressesKeepTheCacheWithinItsBounds) {
  // Small bounds make the rounds below overrun both: 120 addresses of 2048 bytes come to 245760
  // against 65536 bytes, and 200 short ones exceed 50 entries.
  const LinkPreviewCache::Bounds bounds{.entries = 50, .bytes = 64 * 1024};
  state_.link_preview_cache = std::make_shared<LinkPreviewCache>(bounds);
  // length must be at least head.size(): the subtraction is unsigned and would wrap to a huge
  // count.
  const auto padded = [](std::string head, std::size_t length) { return head + std::string(length - head.size(), 'a'); };

  struct Round {
    const char* what;
    std::size_t count;
    std::function<std::string(std::size_t)> url;
    unsigned status;
  };
  const Round rounds[] = {
      {"10 MB addresses are refused unread", 3, [&](std::size_t i) { return padded("http://pages.test/" + std::to_string(i) + "?", 10'000'000); }, 400},
      {"one byte over the bound", 3, [&](std::size_t i) { return padded("http://pages.test/" + std::to_string(i) + "?", lp::max_url_bytes + 1); }, 400},
      {"distinct addresses at the bound", 120, [&](std::size_t i) { return padded("http://pages.test/" + std::to_string(i) + "?", lp::max_url_bytes); }, 200},
      {"many short distinct addresses", 200, [](std::size_t i) { return "http://pages.test/og?n=" + std::to_string(i); }, 200},
  };
  for (const auto& round : rounds) {
    for (std::size_t i = 0; i < round.count; ++i) {
      const auto answer = preview(round.url(i));
      ASSERT_EQ(answer.status, round.status) << round.what;
      if (round.status == 400) {
        EXPECT_EQ(answer.body, R"({"error":"URL is longer than 2048 bytes"})");
      }
      // Checked after each answer, so a cache that overran its bounds and shrank later would be
      // caught.
      EXPECT_LE(state_.link_preview_cache->bytes(), bounds.bytes) << round.what;
      EXPECT_LE(state_.link_preview_cache->size(), bounds.entries) << round.what;
    }
  }
  EXPECT_EQ(fetches("/og?n=199"), 1u);
  // The accepted rounds ask for 120 + 200 different addresses, which makes 320.
  EXPECT_EQ(site_.request_count(), 320u) << "refused addresses were never fetched";
  EXPECT_EQ(preview("http://pages.test/og?n=199").status, 200u);
  EXPECT_EQ(fetches("/og?n=199"), 1u) << "the newest entries stay";
}

TEST_F(LinkPreviews, OutcomesWithoutPreviewAreNullAndCached) {
  // TEXT/HTML in capitals gives null, as the content type is matched by case. The last case does
  // have a preview and shows that values are cached in the same way as null.
  const std::pair<const char*, std::string> cases[] = {
      {"/missing", "null"}, {"/pdf", "null"}, {"/upper", "null"}, {"/image-only", "null"}, {"/late-title", "null"},
      {"/nowhere", "null"},
      {"/title-only", R"({"url":"http://pages.test/title-only","title":"Just a title","description":null,)"
                      R"("image_url":null,"site_name":null})"},
  };
  for (const auto& [path, expected] : cases) {
    const std::string url = std::string("http://pages.test") + path;
    EXPECT_EQ(preview(url).body, expected) << path;
    EXPECT_EQ(preview(url).body, expected) << path;
    EXPECT_EQ(fetches(path), 1u) << path << ": the second request is answered from the cache";
  }
}

TEST_F(LinkPreviews, RefusedAddressesAreNeverFetchedNorCached) {
  const std::string port = std::to_string(site_.port());
  // The loopback addresses carry the port of the running server, so a missed refusal would reach
  // it and raise its count. They name it by word, as one number, as IPv6 and inside IPv6 forms,
  // where 7f00:1 is 127.0.0.1.
  for (const std::string& url : {"http://localhost:" + port + "/og", "http://LOCALHOST:" + port + "/og",
                                "http://127.0.0.1:" + port + "/og", "http://2130706433:" + port + "/og",
                                "http://[::1]:" + port + "/og", "http://[::ffff:0:127.0.0.1]:" + port + "/og",
                                "http://[64:ff9b::7f00:1]:" + port + "/og", std::string("http://printer.local/og"), std::string("ftp://pages.test/og"),
                                std::string("not a url")}) {
    EXPECT_EQ(preview(url).body, "null") << url;
    EXPECT_EQ(preview(url).body, "null") << url;
  }
  EXPECT_EQ(site_.request_count(), 0u);
  EXPECT_EQ(state_.link_preview_cache->size(), 0u);
}

TEST_F(LinkPreviews, RedirectsAreFollowedButNeverToAPrivateAddress) {
  EXPECT_NE(preview("http://pages.test/to-og").body, "null");
  // The next two pages are fetched, but the hop they name leads back to this server: were it
  // followed, /og would be counted three times.
  EXPECT_EQ(preview("http://pages.test/to-loopback").body, "null");
  EXPECT_EQ(preview("http://pages.test/to-private-name").body, "null");
  EXPECT_EQ(fetches("/og"), 1u) << "only the public redirect reached the page";
  EXPECT_EQ(state_.link_preview_cache->size(), 3u) << "fetched outcomes are cached, refused hops included";
}

TEST_F(LinkPreviews, EndlessAndSlowPagesEnd) {
  // An endless page ends at the page limit: with a long time-out, finishing well inside it shows the
  // limit stopped the read (a loaded machine may take a while, never the whole time-out).
  use_client_timeout(std::chrono::seconds(10));
  const auto started = std::chrono::steady_clock::now();
  const auto endless = preview("http://pages.test/endless");
  EXPECT_NE(endless.body.find(R"("title":"Endless")"), std::string::npos) << endless.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
      << "reading stopped at the page limit, long before the time-out";

  // A page that trickles forever ends at the time-out.
  use_client_timeout(std::chrono::milliseconds(600));
  // The time-out covers the whole fetch. The title arrives at once, yet the answer is null: a page
  // cut off by time is dropped, while the endless one, cut off by size, was still used.
  const auto trickle_started = std::chrono::steady_clock::now();
  EXPECT_EQ(preview("http://pages.test/trickle").body, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - trickle_started, std::chrono::seconds(5));
}

TEST_F(LinkPreviews, CallerAndBodyAreCheckedFirst) {
  // The status tells which check failed: 401 for no caller, 400 for broken JSON, 422 for a missing
  // url and 415 for a wrong content type.
  EXPECT_EQ(send_json(&lp::fetch_link_preview, "", R"({"url":"http://pages.test/og"})").status, 401u);
  EXPECT_EQ(send_json(&lp::fetch_link_preview, "alice", R"({"url":)").status, 400u);
  EXPECT_EQ(send_json(&lp::fetch_link_preview, "alice", R"({"link":"x"})").status, 422u);
  EXPECT_EQ(send(&lp::fetch_link_preview, "alice", {{}, {}, R"({"url":"x"})", "text/plain", {}}).status, 415u);
  // An array is read as the fields in order, so this body is a valid request and the one fetch
  // counted below.
  EXPECT_NE(send_json(&lp::fetch_link_preview, "alice", R"(["http://pages.test/og"])").body, "null");
  EXPECT_EQ(fetches("/og"), 1u);
}

// The image proxy against a stand-in image host.
class ImageProxy : public FilesTest {
 protected:
  ImageProxy()
      : host_([this](const RecordedRequest& request) { return image(request.target); }) {
    own_port_ = host_.port();
    redirect_hosts({{"images.test", &host_}});
  }

  // Paths are tried here and in samples_; the rest get an error that still claims image/png, to
  // show that a failed status counts before the type.
  ScriptedResponse image(const std::string& path) {
    const auto typed = [](std::string type, std::string body) {
      return ScriptedResponse{200, "OK", {{"Content-Type", std::move(type)}}, std::move(body)};
    };
    if (path == "/cat.png") return typed("image/png", png_);
    if (const auto sample = samples_.find(path); sample != samples_.end())
      return typed(sample->second.first, sample->second.second);
    // The declared type is matched by case, so this one is refused although its bytes are a PNG.
    if (path == "/capital") return typed("Image/png", png_);
    if (path == "/page") return typed("text/html", "<html>");
    if (path == "/untyped") return ScriptedResponse{200, "OK", {}, png_};
    // Filler brings the body to exactly max_image_bytes, and /over to one byte more. png_ stands
    // first so that the bytes are recognised as an image and just the size decides.
    if (path == "/limit") return typed("image/png", png_ + std::string(lp::max_image_bytes - png_.size(), 'j'));
    if (path == "/over") return typed("image/png", png_ + std::string(lp::max_image_bytes + 1 - png_.size(), 'j'));
    if (path == "/cut") {
      // These bytes are no image, yet the expected answer is a read failure: a body that breaks
      // off is reported before its content is judged.
      auto response = typed("image/png", std::string(100000, 'c'));
      response.drop_mid_body = true;
      return response;
    }
    if (path == "/to-loopback") return {302, "Found", {{"Location", "http://127.0.0.1:" + std::to_string(own_port_) + "/cat.png"}}, ""};
    if (path == "/trickle") {
      auto response = typed("image/png", "px");
      response.endless = true;
      response.pause = std::chrono::milliseconds(100);
      return response;
    }
    if (path == "/stall") {
      // Sleeps before sending anything, longer than the 300 ms the test allows, so the fetch fails
      // before any header. /trickle fails later, while its body is read, and the two messages
      // differ accordingly.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return typed("image/png", png_);
    }
    return ScriptedResponse{path == "/broken" ? 500 : 404, "Error", {{"Content-Type", "image/png"}}, "upstream body"};
  }

  Answer proxy(const std::string& url) {
    // The address goes into the query unencoded, so it must not hold an ampersand, a plus or a
    // percent sign.
    return send(&lp::proxy_image, "alice", {{}, "url=" + url, std::nullopt, {}, {}});
  }

  // A PNG signature and header chunk (1x1), then filler.
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29) +
                           std::string(300, '\0');
  // Path -> (declared type, bytes).
  const std::map<std::string, std::pair<std::string, std::string>> samples_ = {
      {"/gif-declared-png", {"image/png", std::string("GIF89a\x01\0\x01\0\0\0\0", 13)}},
      {"/jpeg-listed", {"image/png, text/html", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20)}},
      {"/webp", {"image/webp", std::string("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0", 20)}},
      {"/avif", {"image/avif", std::string("\0\0\0\x1c" "ftypavif" "\0\0\0\0" "avifmif1miaf" "\0\0\0\0", 32)}},
      {"/drawing.svg", {"image/svg+xml", R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)svg"}},
      {"/svg-declared-png", {"image/png", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)"}},
      {"/html-declared-png", {"image/png", "<html><script>alert(document.cookie)</script></html>"}},
      {"/text-declared-gif", {"image/gif", "just some text"}},
  };
  // Declared after png_ and samples_, which its responder reads: they are built before the server
  // and destroyed after it.
  LoopbackHttpServer host_;
  std::atomic<std::uint16_t> own_port_{0};
};

// Clients that never read their images hold the images' delivery shares, not the fetches: others'
// images still load.
TEST_F(ImageProxy, UnreadAnswersHoldNoFetchTurns) {
  // A response keeps its delivery share until it is destroyed, so holding them here plays the
  // client that never reads.
  std::vector<http::Response> unread;  // answers whose bytes no client has taken
  // Calls the handler directly instead of through send, because the response object itself has to
  // stay alive and undelivered.
  const auto request_image = [&](const std::string& user) {
    http::Request request;
    request.query = "url=http%3A%2F%2Fimages.test%2Fcat.png";
    return lp::proxy_image(state_, http::Caller{user, user}, request);
  };
  const auto& caps = state_.outside_calls->caps();
  // Both numbers come from the configured caps. The loops make fetches / per_user readers with
  // per_user images each, which equals fetches only when the division leaves no remainder, as the
  // check on image_delivery expects.
  const std::size_t per_user = caps[static_cast<std::size_t>(OutsideCall::image_proxy)].per_caller;
  const std::size_t fetches = caps[static_cast<std::size_t>(OutsideCall::image_proxy)].total;
  // As many users as hold every fetch turn when each turn lasted until delivery.
  for (std::size_t user = 0; user < fetches / per_user; ++user) {
    for (std::size_t i = 0; i < per_user; ++i) {
      auto answer = request_image("reader-" + std::to_string(user));
      ASSERT_EQ(answer.status, 200u);
      unread.push_back(std::move(answer));
    }
  }
  // Fetch turns end by the time the handler returns, so none is held although no body was read.
  EXPECT_EQ(state_.outside_calls->running(OutsideCall::image_proxy), 0u);
  EXPECT_EQ(state_.outside_calls->running(OutsideCall::image_delivery), fetches);
  EXPECT_EQ(request_image("alice").status, 200u) << "another user's image loads";

  // One user's unread answers are bounded by his delivery share.
  const auto refused = request_image("reader-0");
  // reader-0 still holds per_user answers, so one more goes past that reader's delivery share and
  // is told to come back in 5 seconds.
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.headers.find("retry-after") ? *refused.headers.find("retry-after") : "", "5");
  // Destroying the responses gives the shares back, and the same reader is served again.
  unread.clear();
  EXPECT_EQ(state_.outside_calls->running(OutsideCall::image_delivery), 0u);
  EXPECT_EQ(request_image("reader-0").status, 200u);
}

TEST_F(ImageProxy, PassesImagesWithProtectiveHeaders) {
  const auto answer = proxy("http://images.test/cat.png");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, png_);
  EXPECT_EQ(header("content-type"), "image/png");
  EXPECT_EQ(header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(header("x-content-type-options"), "nosniff");
  EXPECT_EQ(header("content-security-policy"), "sandbox");

  const auto at_limit = proxy("http://images.test/limit");
  EXPECT_EQ(at_limit.status, 200u);
  // The limit is inclusive: a body of exactly max_image_bytes passes whole.
  EXPECT_EQ(at_limit.body.size(), lp::max_image_bytes);
}

TEST_F(ImageProxy, OnlyRasterBytesPassTypedAsTheyAre) {
  // A null type means refusal. The type sent is read from the bytes: a GIF declared as PNG goes
  // out as image/gif. SVG is refused even when declared as such, and a declared list such as
  // image/png, text/html does not stop a JPEG.
  const std::pair<const char*, const char*> cases[] = {
      {"/gif-declared-png", "image/gif"},   {"/jpeg-listed", "image/jpeg"},  {"/webp", "image/webp"},
      {"/avif", "image/avif"},              {"/drawing.svg", nullptr},       {"/svg-declared-png", nullptr},
      {"/html-declared-png", nullptr},      {"/text-declared-gif", nullptr},
  };
  for (const auto& [path, type] : cases) {
    const auto answer = proxy(std::string("http://images.test") + path);
    if (type) {
      EXPECT_EQ(answer.status, 200u) << path;
      EXPECT_EQ(header("content-type"), type) << path;
    } else {
      EXPECT_EQ(answer.status, 400u) << path;
      EXPECT_EQ(answer.error(), "Not an image") << path;
    }
  }
}

TEST_F(ImageProxy, RefusalsAndUpstreamFailures) {
  // Addresses that the URL check refuses give 400, while localhost. with port 1 passes by name and
  // then fails as a fetch with 502. /untyped holds PNG bytes but has no content type, so the right
  // bytes alone are not enough.
  const std::pair<std::string, std::pair<unsigned, const char*>> cases[] = {
      {"http://images.test/capital", {400, "Not an image"}},
      {"http://images.test/page", {400, "Not an image"}},
      {"http://images.test/untyped", {400, "Not an image"}},
      {"http://images.test/over", {413, "Image too large"}},
      {"http://images.test/cut", {502, "Failed to read image"}},
      {"http://images.test/missing", {502, "Upstream error"}},
      {"http://images.test/broken", {502, "Upstream error"}},
      {"http://images.test/to-loopback", {502, "Failed to fetch image"}},
      {"http://localhost.:1/x.png", {502, "Failed to fetch image"}},
      {"http://localhost/x.png", {400, "Invalid URL"}},
      {"http://printer.local/x.png", {400, "Invalid URL"}},
      {"http://169.254.169.254/latest", {400, "Invalid URL"}},
      {"http://[fd00::1]/x.png", {400, "Invalid URL"}},
      {"file:///etc/passwd", {400, "Invalid URL"}},
  };
  for (const auto& [url, expected] : cases) {
    const auto answer = proxy(url);
    EXPECT_EQ(answer.status, expected.first) << url;
    EXPECT_EQ(answer.error(), expected.second) << url;
    EXPECT_EQ(answer.body.find("upstream body"), std::string::npos) << url;
  }
  // Eight of the fourteen addresses reached the host; /to-loopback counts once, for its first hop.
  EXPECT_EQ(host_.request_count(), 8u) << "refused addresses were never asked";
}

TEST_F(ImageProxy, SlowHostsEndWithinTheTimeOut) {
  use_client_timeout(std::chrono::milliseconds(300));
  EXPECT_EQ(proxy("http://images.test/stall").error(), "Failed to fetch image");
  EXPECT_EQ(proxy("http://images.test/trickle").error(), "Failed to read image");
}

TEST_F(ImageProxy, QueryAndCallerComeFirst) {
  // A missing url and a repeated one are both refused, and without a caller even a good address is
  // not fetched.
  EXPECT_EQ(send(&lp::proxy_image, "alice", {{}, "", std::nullopt, {}, {}}).status, 400u);
  EXPECT_EQ(send(&lp::proxy_image, "alice", {{}, "url=a&url=b", std::nullopt, {}, {}}).status, 400u);
  EXPECT_EQ(send(&lp::proxy_image, "", {{}, "url=http://images.test/cat.png", std::nullopt, {}, {}}).status, 401u);
  EXPECT_EQ(host_.request_count(), 0u);
}

}  // namespace
}  // namespace tovik::routes::testing
