// Deletions find what they remove through indexes: every statement a deletion route runs is read
// back from SQLite as it runs and its query plan must search, never read a whole table. A statement
// that scans costs time in proportion to the table (a channel's deletion once read all 1,000,000
// messages of a database for each of its messages) and holds the write lock meanwhile.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/db/pool.hpp"
#include "server/routes/categories.hpp"
#include "server/routes/channels.hpp"
#include "server/routes/friends.hpp"
#include "server/routes/members.hpp"
#include "server/routes/messages.hpp"
#include "server/routes/roles.hpp"
#include "server/routes/servers.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

// The text of every statement that starts running on a connection while this lives.
class StatementLog {
 public:
  explicit StatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &record, this); }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr) static_cast<StatementLog*>(self)->statements_.emplace_back(sql);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

// The steps of a statement's plan that read a whole table.
std::vector<std::string> scans_of(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> scans;
  auto plan = conn.query_all<std::int64_t, std::int64_t, std::int64_t, std::string>("EXPLAIN QUERY PLAN " + sql);
  if (!plan) return {"no plan: " + plan.error().message};
  for (const auto& step : *plan) {
    const std::string& detail = std::get<3>(step);
    if (detail.starts_with("SCAN ") && detail != "SCAN CONSTANT ROW") scans.push_back(detail);
  }
  return scans;
}

class DeletionPlansTest : public MessagingTest {
 protected:
  DeletionPlansTest() {
    exec(R"sql(
      INSERT INTO categories (id, server_id, name, position, created_at) VALUES
        ('cat', 's', 'Talk', 0, '2024-01-01T00:00:00+00:00');
      UPDATE channels SET category_id = 'cat' WHERE id = 'general';
      INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES
        ('alice', 'bob', 'accepted', '2024-01-01T00:00:00+00:00');
      INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id) VALUES
        ('m1', 'general', 'alice', 'a', '', 1, '2024-01-01T00:00:00+00:00', NULL),
        ('m2', 'general', 'bob', 'b', '', 2, '2024-01-01T00:00:00+00:00', 'm1'),
        ('d1', 'dm', 'alice', 'c', '', 1, '2024-01-01T00:00:00+00:00', NULL);
      INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES
        ('x1', 'm1', 'general', 'bob', 'x', '2024-01-01'), ('x2', 'd1', 'dm', 'bob', 'x', '2024-01-01');
      INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES
        ('general', 'm2', 'owner', '2024-01-01');
      INSERT INTO read_markers (user_id, channel_id, last_read_sequence, updated_at) VALUES
        ('alice', 'dm', 1, '2024-01-01'), ('alice', 'general', 2, '2024-01-01');
    )sql");
  }
};

TEST_F(DeletionPlansTest, EveryStatementOfADeletionSearches) {
  struct Case {
    const char* what;
    http::SignedInHandler handler;
    const char* caller;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"message", &messages::delete_message, "alice", {"general", "m1"}},
      {"member", &members::kick_member, "owner", {"s", "mod"}},
      {"role", &roles::delete_role, "owner", {"muted"}},
      {"category", &categories::delete_category, "owner", {"cat"}},
      {"channel", &channels::delete_channel, "owner", {"general"}},
      {"conversation with the friendship", &friends::remove_friend, "alice", {"bob"}},
      {"server", &servers::delete_server, "owner", {"s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The route's statements all run on this thread's one connection, which the log watches.
    db::SharedConnection shared(pool());
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    std::vector<std::string> statements;
    {
      StatementLog log(conn->native());
      const Answer answer = call(c.handler, c.caller, c.params);
      ASSERT_LT(answer.status, 300u) << answer.body;
      statements = log.statements();
    }
    EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                            [](const std::string& sql) { return sql.starts_with("DELETE"); }));
    for (const std::string& sql : statements) {
      EXPECT_EQ(scans_of(*conn, sql), std::vector<std::string>{}) << sql;
    }
  }
}

}  // namespace
}  // namespace tovik::routes::testing
