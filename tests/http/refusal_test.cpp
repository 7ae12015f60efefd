/*
 * Checks that failure answers give the client a fixed text while the cause goes to stderr, once,
 * with the place it came from. Each builder runs inside capture, which returns the answer and the
 * log together so that both can be compared. A Refusal passed up from a lower layer is logged only
 * if its kind says that this has not happened yet.
 */
#include "server/http/refusal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik::http {
namespace {

struct Logged {
  Response answer;
  std::string log;
};

// Reading the captured text also ends the capture, so the builder has to run first and every start
// needs its matching read.
template <class Build>
Logged capture(Build build) {
  ::testing::internal::CaptureStderr();
  Response answer = build();
  return {std::move(answer), ::testing::internal::GetCapturedStderr()};
}

// The log names the calling function, so this name is part of what the test expects.
Response read_reports() { return database_error("no such table: reports"); }

TEST(DatabaseError, AnswersTheFixedTextAndLogsTheDatabaseTextOnceWithItsPlace) {
  const auto [answer, log] = capture(read_reports);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Database error"})");
  EXPECT_TRUE(log.starts_with("database error in read_reports (")) << log;
  EXPECT_NE(log.find("refusal_test.cpp:"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("): no such table: reports\n")) << log;
  // The first line break is the last character, so exactly one line was written.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

// Here the client's text also opens the log line, followed by this function's name.
Response save_sound() { return failure("Failed to save sound", "disk full"); }

TEST(Failure, AnswersItsOwnTextAndLogsTheCauseOnceWithItsPlace) {
  const auto [answer, log] = capture(save_sound);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Failed to save sound"})");
  EXPECT_TRUE(log.starts_with("Failed to save sound in save_sound (")) << log;
  EXPECT_NE(log.find("refusal_test.cpp:"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("): disk full\n")) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

// A refusal from below answered as a database failure: a failed one was logged where it was met.
TEST(DatabaseError, RefusalsFromBelowAreLoggedOnlyWhenNotLoggedYet) {
  // Both kinds give the same 500 answer, and the forbidden refusal's own text reaches only the
  // log.
  const struct {
    Refusal refusal;
    std::string log_ending;  // empty: nothing logged
  } cases[] = {
      {{Refusal::Kind::failed, "Database error"}, ""},
      {{Refusal::Kind::forbidden, "Not a member of this server"}, "): Not a member of this server\n"},
  };
  for (const auto& [refusal, log_ending] : cases) {
    const auto [answer, log] = capture([&] { return database_error(refusal); });
    EXPECT_EQ(answer.status, 500u) << refusal.text;
    EXPECT_EQ(answer.body, R"({"error":"Database error"})") << refusal.text;
    // The empty case needs its own check, since every string ends with an empty one.
    if (log_ending.empty()) {
      EXPECT_EQ(log, "") << refusal.text;
    } else {
      EXPECT_TRUE(log.starts_with("database error in ") && log.ends_with(log_ending)) << log;
    }
  }
}

TEST(DatabaseFailure, IsTheFailedRefusalWithTheFixedText) {
  ::testing::internal::CaptureStderr();
  // This logs at once and returns a refusal of kind failed, which is why database_error does not
  // log that kind again.
  const Refusal failure = database_failure("disk I/O error");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure, (Refusal{Refusal::Kind::failed, "Database error"}));
  EXPECT_TRUE(log.ends_with("): disk I/O error\n")) << log;
}

}  // namespace
}  // namespace tovik::http
