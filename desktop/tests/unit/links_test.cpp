/*
 * Checks the text rules at the app's edges: which launch arguments are deep links, which URLs may
 * open outside the app, what a download is called, which media server URLs are accepted and how
 * permission states are reported. The functions take plain values and return results, so the tests
 * are mostly tables of input and expected answer. No state is shared between them.
 */
#include <gtest/gtest.h>

#include "desktop/core/links.hpp"
#include "desktop/core/media_url.hpp"
#include "desktop/core/permission.hpp"

namespace tovik_app {
namespace {

TEST(LaunchArguments, DeepLinksAmongThem) {
  // The first entry is skipped although it looks like a link, because that position holds the
  // program name. The scheme matches in either case, while whitespace, a line break or a missing
  // double slash disqualifies an entry. The prefix is 8 characters, so 2040 more make 2048, the
  // longest accepted, and 2041 make 2049, which is dropped.
  const std::vector<std::string> args = {
      "tovik://invite/skipped-as-program",
      "tovik://invite/abc123",
      "--gapplication-service",
      "TOVIK://event/0123456789abcdef",
      "http://tovik.app/event/x",
      "tovik://invite/two\nlines",
      "tovik://invite/with space",
      "tovik:invite",
      "tovik://" + std::string(2040, 'a'),
      "tovik://" + std::string(2041, 'a'),
  };
  // Accepted links keep their order and their original spelling, including the upper-case scheme.
  EXPECT_EQ(deep_links(args), (std::vector<std::string>{"tovik://invite/abc123", "TOVIK://event/0123456789abcdef",
                                                        "tovik://" + std::string(2040, 'a')}));
  EXPECT_TRUE(deep_links(std::vector<std::string>{}).empty());
}

TEST(LaunchArguments, ListNotation) {
  EXPECT_EQ(list_notation(std::vector<std::string>{"/usr/bin/tovik-desktop", "tovik://invite/a"}),
            R"(["/usr/bin/tovik-desktop", "tovik://invite/a"])");
  // Quotes and backslashes inside an argument are escaped, so the boundaries between arguments
  // stay readable.
  EXPECT_EQ(list_notation(std::vector<std::string>{"say \"hi\"\\"}), R"(["say \"hi\"\\"])");
  EXPECT_EQ(list_notation(std::vector<std::string>{}), "[]");
}

TEST(ExternalLinks, OnlyHttpHttpsAndMailto) {
  // Beyond the scheme, a web URL needs a host: an empty authority, a third slash or a bare port is
  // refused. A mailto needs something after the colon, and a space or line break refuses the URL.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://tovik.app/download", true},
      {"HTTP://example.com", true},
      {"https://user@host.example/x", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tovik://invite/abc", false},
      {"https://", false},
      {"https:///path", false},
      {"http://:80/", false},
      {"mailto:", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"smb://host/share", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opens_externally(url), allowed) << url;
}

TEST(ExternalLinks, SuggestedFileNameIsTheBaseName) {
  // Both slash and backslash end a folder part, whatever the platform. Control characters such as
  // the line break are dropped, and a name with nothing usable left, such as two dots or a
  // trailing slash, falls back to download.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"dir\\evil.exe", "evil.exe"},
      {"a\nb.txt", "ab.txt"},
      {"..", "download"},
      {"folder/", "download"},
      {"", "download"},
  };
  for (const auto& [name, suggested] : cases) EXPECT_EQ(suggested_file_name(name), suggested) << name;
}

TEST(MediaUrl, SecureOrLoopbackOnlyWithHttpFormsAsSockets) {
  // Secure URLs pass for a named host, with https rewritten to wss and the port, path and query
  // kept. Plain ws and http pass for loopback alone, which covers localhost, ::1 and 127.1.2.3.
  // The host is compared as a whole, so 127.0.0.1.evil.example does not count as loopback. A
  // nullopt means refused.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"wss://rtc.tovik.app", "wss://rtc.tovik.app"},
      {"wss://user@media.example:7880/rtc", "wss://user@media.example:7880/rtc"},
      {"https://rtc.tovik.app", "wss://rtc.tovik.app"},
      {"https://media.example:7880/rtc?x=1", "wss://media.example:7880/rtc?x=1"},
      {"ws://127.0.0.1:7880", "ws://127.0.0.1:7880"},
      {"http://127.0.0.1:7880", "ws://127.0.0.1:7880"},
      {"ws://localhost:7880/rtc", "ws://localhost:7880/rtc"},
      {"http://localhost:7880/rtc", "ws://localhost:7880/rtc"},
      {"ws://[::1]:7880", "ws://[::1]:7880"},
      {"ws://127.1.2.3", "ws://127.1.2.3"},
      {"ws://media.example:7880", std::nullopt},
      {"http://media.example:7880", std::nullopt},
      {"ws://127.0.0.1.evil.example", std::nullopt},
      {"http://localhost.evil.example", std::nullopt},
      {"https://", std::nullopt},
      {"wss://", std::nullopt},
      {"wss://host/ path", std::nullopt},
      {"ftp://rtc.tovik.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, socket] : cases) {
    const auto mapped = media_socket_url(url);
    if (socket) {
      EXPECT_EQ(mapped.value_or("refused: " + mapped.error()), *socket) << url;
    } else {
      // The dereference runs only when the expectation has failed, which is when a value exists.
      EXPECT_FALSE(mapped) << url << " became " << *mapped;
    }
  }
}

TEST(Permission, StatusMapping) {
  // An answer is present when the status settles the matter; nullopt means the user still has to
  // be asked. Status 3 is granted, 1 and 2 are denied, and an unknown value such as 7 is handled
  // like 0.
  struct Case {
    MediaKind kind;
    int status;
    std::optional<std::string_view> answer;
    std::optional<Level> level;
    std::string_view text;
  } cases[] = {
      {MediaKind::microphone, 3, "granted", std::nullopt, ""},
      {MediaKind::microphone, 1, "denied", Level::warn, "[MIC] macOS microphone permission: denied/restricted"},
      {MediaKind::camera, 2, "denied", Level::warn, "[CAMERA] macOS camera permission: denied/restricted"},
      {MediaKind::camera, 0, std::nullopt, Level::info,
       "[CAMERA] macOS camera permission undetermined; requesting access"},
      {MediaKind::microphone, 7, std::nullopt, Level::info,
       "[MIC] macOS microphone permission undetermined; requesting access"},
  };
  for (const auto& c : cases) {
    const auto step = permission_from_status(c.kind, c.status);
    EXPECT_EQ(step.answer, c.answer) << c.status;
    // Both optionals must agree before either is dereferenced below. The granted row expects no
    // log entry.
    ASSERT_EQ(step.log.has_value(), c.level.has_value());
    if (step.log) {
      EXPECT_EQ(step.log->level, *c.level);
      EXPECT_EQ(step.log->text, c.text);
    }
  }
  EXPECT_EQ(permission_after_request(MediaKind::microphone, true).answer, "granted");
  EXPECT_EQ(permission_after_request(MediaKind::microphone, true).log->text,
            "[MIC] macOS microphone permission granted by user");
  EXPECT_EQ(permission_after_request(MediaKind::camera, false).log->text, "[CAMERA] macOS camera permission denied by user");
  EXPECT_EQ(permission_after_request(MediaKind::camera, false).log->level, Level::warn);
  // A request that ends without an answer is reported as undetermined and leaves no log entry,
  // unlike a grant or a denial.
  EXPECT_EQ(permission_after_request(MediaKind::camera, std::nullopt).answer, "undetermined");
  EXPECT_FALSE(permission_after_request(MediaKind::camera, std::nullopt).log);
  // The constant has to be a status that maps to granted.
  EXPECT_EQ(permission_from_status(MediaKind::camera, platform_permission_status).answer, "granted");
  // The targets sit under tovik_app with a double colon, so a log filter set for tovik_app covers
  // them too.
  EXPECT_EQ(permission_target(MediaKind::microphone), "tovik_app::mic_permission");
  EXPECT_EQ(permission_target(MediaKind::camera), "tovik_app::camera_permission");
}

}  // namespace
}  // namespace tovik_app
