/*
 * Checks filing, listing and status changes of reports by calling the route handlers against a
 * test database. Tests either file through the route, where its checks and daily limit apply, or
 * insert rows directly when they need chosen ids and dates. Results are then compared both in the
 * answer and in the stored row. Listing and status changes need REPORTS_ADMIN_USERNAME to name the
 * calling user, so tests of those set it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/routes/reports.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace r = routes::reports;

class Reports : public FilesTest {
 protected:
  Answer file(const std::string& user, const std::string& body) { return send_json(&r::create_report, user, body); }
  Answer list(const std::string& user, std::string query = {}) {
    return send(&r::list_reports, user, {{}, std::move(query), std::nullopt, {}, {}});
  }
  Answer set_status(const std::string& user, const std::string& id, const std::string& status) {
    // The status is pasted into the JSON without escaping, so it must hold no quotes or
    // backslashes. The id travels apart from the body, as the path parameter.
    return send_json(&r::update_report_status, user, R"({"status":")" + status + R"("})", {id});
  }

  // Stores a report directly.
  void insert(const std::string& id, const std::string& user, const std::string& kind, const std::string& created_at) {
    // This goes round the route's checks and the daily limit. The columns left out, status among
    // them, take the table's defaults.
    auto done = pool().execute("INSERT INTO reports (id, user_id, kind, body, created_at) VALUES (?, ?, ?, 'b', ?)", id,
                               user, kind, created_at);
    ASSERT_TRUE(done) << done.error().message;
  }

  using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                         std::optional<std::string>, std::optional<std::string>, std::string>;
  Row stored(const std::string& id) {
    // The columns must be selected in the order of Row, because callers unpack them by position.
    // value() throws if the id has no row, which ends the test as failed.
    return pool()
        .query_one<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                   std::optional<std::string>, std::string>(
            "SELECT body, app_version, platform, context, log_tail, status FROM reports WHERE id = ?", id)
        .value();
  }
};

TEST_F(Reports, FilingChecksKindAndBody) {
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"kind":"Bug","body":"x"})", "kind must be 'bug' or 'feature'"},
      {R"({"kind":" bug","body":"x"})", "kind must be 'bug' or 'feature'"},
      {R"({"kind":"other","body":"x"})", "kind must be 'bug' or 'feature'"},
      {R"({"kind":"bug","body":" \n\t\u3000 "})", "Report body is empty"},
      {R"({"kind":"feature","body":""})", "Report body is empty"},
  };
  for (const auto& c : refused) {
    const auto answer = file("alice", c.body);
    EXPECT_EQ(answer.status, 400u) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  EXPECT_EQ(file("", R"({"kind":"bug","body":"x"})").status, 401u);
  // No refusal above may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), 0);
}

TEST_F(Reports, TextsAreCutToTheirLimitsInCharacters) {
  // The two-byte last character makes this 5000 characters but 5001 bytes once the outer spaces
  // are gone.
  const std::string long_body = "  " + std::string(4999, 'b') + "\xc3\xa9  ";  // 5000 characters inside spaces
  std::string tail;
  // Mixed widths tell a cut by characters from one by bytes: these 20000 characters take 40000
  // bytes.
  for (int i = 0; i < 20000; ++i) tail += i % 2 ? "\xe6\x97\xa5" : "t";  // alternating 1- and 3-byte characters
  boost::json::object body{{"kind", "bug"},           {"body", long_body},
                           {"app_version", std::string(40, 'v')}, {"platform", std::string(100, 'p')},
                           {"context", std::string(300, 'c')},    {"log_tail", tail}};
  const auto answer = file("alice", boost::json::serialize(body));
  ASSERT_EQ(answer.status, 201u) << answer.body;
  const std::string id = text(answer.json.at("id"));
  const auto [stored_body, version, platform, context, log_tail, status] = stored(id);
  // The outer spaces go before the cut. Cutting first would have left two spaces and 3998 letters.
  EXPECT_EQ(stored_body, std::string(4000, 'b'));
  EXPECT_EQ(version, std::string(32, 'v'));
  EXPECT_EQ(platform, std::string(64, 'p'));
  EXPECT_EQ(context, std::string(256, 'c'));
  std::string expected_tail;
  // The log keeps its end, not its start: the last 16000 of 20000 characters, so the first one
  // kept is number 4000.
  for (int i = 4000; i < 20000; ++i) expected_tail += i % 2 ? "\xe6\x97\xa5" : "t";
  EXPECT_EQ(log_tail, expected_tail);
  EXPECT_EQ(status, "open");

  // Only the body is trimmed, and only at its ends; the platform keeps its spaces. Fields absent
  // from the request are stored as NULL, not as empty texts.
  const auto plain = file("alice", R"({"kind":"feature","body":" keep  inner  spaces ","platform":" mac "})");
  ASSERT_EQ(plain.status, 201u);
  const auto [plain_body, no_version, spaced_platform, no_context, no_tail, open] = stored(text(plain.json.at("id")));
  EXPECT_EQ(plain_body, "keep  inner  spaces");
  EXPECT_EQ(spaced_platform, " mac ");
  EXPECT_FALSE(no_version);
  EXPECT_FALSE(no_context);
  EXPECT_FALSE(no_tail);
}

TEST_F(Reports, EleventhReportOfTheDayIsRefused) {
  const std::string yesterday = format_stored_timestamp(now() - std::chrono::hours(24));
  // Ten reports of the day before would already fill the limit if they counted, so the ten
  // accepted next prove that the count starts anew with the day.
  for (int i = 0; i < 10; ++i) insert("old" + std::to_string(i), "alice", "bug", yesterday);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(file("alice", R"({"kind":"bug","body":"x"})").status, 201u) << i;
  const auto refused = file("alice", R"({"kind":"bug","body":"x"})");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Daily report limit reached — thank you! Try again tomorrow.");
  EXPECT_EQ(file("bob", R"({"kind":"bug","body":"x"})").status, 201u) << "the limit is per user";
}

TEST_F(Reports, DailyLimitHoldsForParallelRequests) {
  std::atomic<int> accepted{0}, limited{0};
  std::vector<std::thread> threads;
  // If counting and inserting were not one step, several requests could see nine reports and all
  // be accepted. Of 24 requests exactly 10 may pass, which leaves 14 refused.
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      const auto answer = file("alice", R"({"kind":"bug","body":"x"})");
      // An answer with another status adds to neither counter, so it shows up as a wrong sum
      // below.
      if (answer.status == 201u) ++accepted;
      if (answer.status == 429u) ++limited;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(limited, 14);
  // The table is counted too, since the answers alone would not show a row stored for a refused
  // request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reports WHERE user_id = 'alice'"), 10);
}

// Stored times are compared as texts, so the start of the day must sort at or below each text of
// that day. At midnight with a fraction the texts first differ after the seconds, where '+' meets
// '.'; '+' has the lower character code, so the start without a fraction sorts first.
TEST(ReportDay, StartOfTheDayComparesBelowEveryStoredTextOfThatDay) {
  const auto instant = parse_timestamp("2024-05-01T13:14:15.5Z").value();
  const std::string start = r::day_start_text(instant);
  EXPECT_EQ(start, "2024-05-01T00:00:00+00:00");
  EXPECT_LE(start, "2024-05-01T00:00:00+00:00");
  EXPECT_LT(start, "2024-05-01T00:00:00.000000001+00:00");
  EXPECT_GT(start, format_stored_timestamp(parse_timestamp("2024-04-30T23:59:59.999Z").value()));
}

TEST_F(Reports, OnlyTheNamedOperatorListsAndSetsStatus) {
  insert("r1", "alice", "bug", "2024-01-01T00:00:00+00:00");
  const auto refused_everyone = [&](const char* why) {
    // "done" is not a valid status, so getting "Not authorized" rather than a complaint about the
    // status proves that the caller is checked first. The server's owner is refused like the rest.
    for (const char* user : {"alice", "owner", "carol"}) {
      EXPECT_EQ(list(user).status, 403u) << why << " " << user;
      EXPECT_EQ(set_status(user, "r1", "done").error(), "Not authorized") << why << ": before the status is read";
    }
  };
  unset_env("REPORTS_ADMIN_USERNAME");
  refused_everyone("unset");
  set_env("REPORTS_ADMIN_USERNAME", "");
  refused_everyone("empty");
  // The name has to match to the letter: neither another case nor a trailing space is forgiven.
  set_env("REPORTS_ADMIN_USERNAME", "Carol");
  refused_everyone("another case");
  set_env("REPORTS_ADMIN_USERNAME", "carol ");
  refused_everyone("trailing space");

  // The setting is read at each request, as the same user is now let in without anything being
  // restarted.
  set_env("REPORTS_ADMIN_USERNAME", "carol");
  EXPECT_EQ(list("carol").status, 200u);
  EXPECT_EQ(list("alice").error(), "Not authorized");
}

TEST_F(Reports, ListingOrderFilterAndLimits) {
  set_env("REPORTS_ADMIN_USERNAME", "carol");
  // One second lies between rows, so the order by date is unambiguous. Row 204 gets 204 / 60 = 3
  // minutes and 204 % 60 = 24 seconds, and belongs to alice because 204 is even.
  for (int i = 0; i < 205; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    insert("r" + std::to_string(i), i % 2 ? "bob" : "alice", i % 5 == 0 ? "feature" : "bug", created);
  }
  const auto all = list("carol");
  ASSERT_EQ(all.status, 200u);
  // Without a limit in the query the list stops at 50 of the 205 rows, newest first.
  ASSERT_EQ(all.json.as_array().size(), 50u);
  const auto& newest = all.json.as_array().front().as_object();
  EXPECT_EQ(text(newest.at("id")), "r204");
  EXPECT_EQ(text(newest.at("username")), "alice");
  std::vector<std::string> keys;
  // boost::json keeps members in the order they were added, so this pins the order of the fields
  // as well as their names.
  for (const auto& member : newest) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "kind", "body", "app_version", "platform", "context",
                                            "log_tail", "created_at", "status"}));
  EXPECT_TRUE(newest.at("log_tail").is_null());
  EXPECT_EQ(text(newest.at("created_at")), "2024-01-01T00:03:24+00:00");

  // Limits are pulled into the range 1 to 200 rather than refused, even at the top of 32 bits.
  // Features are the multiples of 5 from 0 to 200, so 41 rows. An unknown kind matches nothing,
  // while an empty one filters nothing.
  const std::pair<std::string, std::size_t> sizes[] = {
      {"limit=0", 1}, {"limit=1", 1}, {"limit=1000", 200}, {"limit=4294967295", 200}, {"kind=feature&limit=200", 41},
      {"kind=other", 0}, {"kind=", 50}};
  for (const auto& [query, size] : sizes) {
    const auto answer = list("carol", query);
    ASSERT_EQ(answer.status, 200u) << query;
    EXPECT_EQ(answer.json.as_array().size(), size) << query;
  }
  const auto features = list("carol", "kind=feature");
  for (const auto& entry : features.json.as_array()) EXPECT_EQ(text(entry.at("kind")), "feature");
  // A negative limit is not pulled up to 1 as zero is; it fails to parse as an unsigned number.
  EXPECT_EQ(list("carol", "limit=-1").status, 400u);
}

TEST_F(Reports, StatusChanges) {
  set_env("REPORTS_ADMIN_USERNAME", "carol");
  insert("r1", "alice", "bug", "2024-01-01T00:00:00+00:00");
  // The second "fixed" shows that setting the present status again still succeeds, and the last
  // step that a closed report can be reopened.
  for (const char* status : {"ack", "fixed", "fixed", "closed", "open"}) {
    const auto answer = set_status("carol", "r1", status);
    ASSERT_EQ(answer.status, 200u) << status;
    EXPECT_EQ(answer.body, std::string(R"({"id":"r1","status":")") + status + "\"}");
    // Position 5 of Row is the status.
    EXPECT_EQ(std::get<5>(stored("r1")), status);
  }
  // The first two cases fix the order of the checks: a bad status is answered with 400 even for an
  // unknown id, so the report is looked up only after the status has passed.
  const std::tuple<std::string, std::string, unsigned, std::string> cases[] = {
      {"missing", "closed", 404u, "Report not found"},
      {"missing", "done", 400u, "status must be open|ack|fixed|closed"},
      {"r1", "done", 400u, "status must be open|ack|fixed|closed"},
      {"r1", "Open", 400u, "status must be open|ack|fixed|closed"},
  };
  for (const auto& [id, status, code, error] : cases) {
    const auto answer = set_status("carol", id, status);
    EXPECT_EQ(answer.status, code) << id << " " << status;
    EXPECT_EQ(answer.error(), error) << id << " " << status;
  }
}

TEST_F(Reports, FailingReadsAnswer500) {
  set_env("REPORTS_ADMIN_USERNAME", "carol");
  // Without the table each later query on it fails, which reaches the error path of all three
  // handlers.
  exec("DROP TABLE reports");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(file("alice", R"({"kind":"bug","body":"x"})").error(), "Database error");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One line, with the database's own text and nothing of the report.
  EXPECT_TRUE(log.starts_with("database error in ") && log.ends_with(": no such table: reports\n")) << log;
  // The first line break is also the last character, so the log is a single line.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_EQ(list("carol").error(), "Database error");
  // A failed update has a text of its own, unlike filing and listing.
  EXPECT_EQ(set_status("carol", "r1", "ack").error(), "Failed to update report");
}

}  // namespace
}  // namespace tovik::routes::testing
