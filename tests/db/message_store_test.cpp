#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "server/db/rows.hpp"
#include "server/db/message_store.hpp"
#include "server/db/schema.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/seed.hpp"

namespace tovik::db {
namespace {

using namespace std::chrono;
using testing::expect_ok;

TEST(ParseDt, ReadsRfc3339WithAnyOffsetAndFallsBackToEpoch) {
  const Timestamp midnight = sys_days{2024y / January / 1};
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", midnight},
      {"2024-01-01T00:00:00+00:00", midnight},
      {"2024-01-01T02:00:00+02:00", midnight},
      {"2023-12-31T23:30:00-00:30", midnight},
      {"2024-01-01T00:00:00.123456789Z", midnight + 123456789ns},
      {"", Timestamp{}},
      {"2024-01-01", Timestamp{}},
      {"2024-01-01T00:00:00", Timestamp{}},
      {"not a date", Timestamp{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dt(c.text), c.expected) << c.text;
}

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::create(testing::file_options(dir_.file()));
    expect_ok(schema::init_db(*pool_, {}, "secret", tovik::now()));
    seed::user(*pool_, "u1", {.username = "ann", .display_name = "Ann"});
    seed::server(*pool_, "s1", "u1", {.name = "S"});
    seed::channel(*pool_, "c1", "s1", {.name = "one", .created_at = "2024-01-01"});
    seed::channel(*pool_, "c2", "s1", {.name = "two", .created_at = "2024-01-01"});
    expect_ok(
        pool_->execute("INSERT INTO roles (id, server_id, name, created_at) VALUES ('r1', 's1', 'r', '2024-01-01')"));
  }

  Result<InsertedMessage> send(std::string_view id, std::string_view channel,
                               std::optional<std::string_view> reply_to = std::nullopt) {
    auto tx = begin_immediate(*pool_);
    if (!tx) return std::unexpected(tx.error());
    auto inserted = insert_message_with_sequence(tx->conn(), id, channel, "u1", "text", "",
                                                 "2024-01-01T00:00:00+00:00", reply_to);
    if (!inserted) return inserted;
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return inserted;
  }

  std::int64_t count(std::string_view sql) { return expect_ok(pool_->query_one<std::int64_t>(sql)); }

  testing::TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(HelpersTest, SequencesFollowTheChannelMaximum) {
  EXPECT_EQ(expect_ok(send("m1", "c1")).sequence, 1);
  EXPECT_EQ(expect_ok(send("m2", "c1")).sequence, 2);
  EXPECT_EQ(expect_ok(send("d1", "dm-1")).sequence, 1);
  EXPECT_EQ(expect_ok(send("m3", "c1", "m1")).sequence, 3);

  // A failed insert (reply to a missing message) leaves nothing and takes no number.
  auto failed = send("bad", "c1", "missing");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_foreign_key_violation());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'bad'"), 0);

  // Deleting the newest message frees its number; gaps below stay.
  expect_ok(pool_->execute("DELETE FROM messages WHERE id IN ('m2', 'm3')"));
  EXPECT_EQ(expect_ok(send("m4", "c1")).sequence, 2);
  EXPECT_EQ(expect_ok(pool_->query_one<std::int64_t, std::int64_t, std::optional<std::string>>(
                "SELECT is_system, sequence, edited_at FROM messages WHERE id = 'm4'")),
            std::make_tuple(std::int64_t{0}, std::int64_t{2}, std::optional<std::string>()));
}

TEST_F(HelpersTest, ConcurrentInsertsGetDistinctConsecutiveSequences) {
  constexpr int kWriters = 50;
  std::vector<std::thread> threads;
  std::vector<std::int64_t> sequences(kWriters, -1);
  std::vector<std::string> errors(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto inserted = send("m" + std::to_string(i), "c1");
      if (inserted) sequences[static_cast<std::size_t>(i)] = inserted->sequence;
      else errors[static_cast<std::size_t>(i)] = inserted.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  std::sort(sequences.begin(), sequences.end());
  std::vector<std::int64_t> expected(kWriters);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected);
}

TEST_F(HelpersTest, CascadeDeleteRemovesEverythingOnTheChannel) {
  for (auto id : {"m1", "m2"}) expect_ok(send(id, "c1"));
  expect_ok(send("other", "c2"));
  expect_ok(pool_->execute_batch(
      "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size,"
      " created_at) VALUES"
      " ('a1', 'm1', 'c1', 'u1', 'f', 't', 1, '2024-01-01'),"
      " ('a2', 'm2', 'c1', 'u1', 'f', 't', 1, '2024-01-01'),"
      " ('a-stray', 'other', 'c1', 'u1', 'f', 't', 1, '2024-01-01'),"
      " ('a-keep', 'other', 'c2', 'u1', 'f', 't', 1, '2024-01-01');"
      "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at)"
      " VALUES ('x1', 'm1', 'c1', 'u1', ':)', '2024-01-01'), ('x2', 'other', 'c2', 'u1', ':)', '2024-01-01');"
      "INSERT INTO pinned_messages VALUES ('c1', 'm2', 'u1', '2024-01-01'), ('c2', 'other', 'u1', '2024-01-01');"
      "INSERT INTO polls (message_id, channel_id, question, options, created_at)"
      " VALUES ('m1', 'c1', 'q', '[]', '2024-01-01');"
      "INSERT INTO poll_votes VALUES ('v1', 'm1', 'o1', 'u1', '2024-01-01');"
      "INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) VALUES ('u1', 'c1', 's1', 'x');"
      "INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES ('c1', 'r1', 1), ('c2', 'r1', 1);"));

  auto tx = begin_immediate(*pool_);
  ASSERT_TRUE(tx);
  auto ids = expect_ok(cascade_delete_channel(tx->conn(), "c1"));
  expect_ok(tx->commit());

  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a-stray", "a1", "a2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id = 'c1'"), 0);
  auto ids_in = [&](std::string_view sql) { return expect_ok(pool_->query_all<std::string>(sql)); };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids_in("SELECT id FROM messages"), Ids{"other"});
  EXPECT_EQ(ids_in("SELECT id FROM attachments"), Ids{"a-keep"});
  EXPECT_EQ(ids_in("SELECT id FROM reactions"), Ids{"x2"});
  EXPECT_EQ(ids_in("SELECT message_id FROM pinned_messages"), Ids{"other"});
  EXPECT_EQ(ids_in("SELECT channel_id FROM channel_overrides"), Ids{"c2"});
  EXPECT_EQ(ids_in("SELECT id FROM channels"), Ids{"c2"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM polls") + count("SELECT COUNT(*) FROM poll_votes") +
                count("SELECT COUNT(*) FROM voice_states"),
            0);
}

TEST_F(HelpersTest, CascadeDeleteOfEmptyChannelAndRollback) {
  expect_ok(pool_->execute("INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) "
                           "VALUES ('u1', 'c2', 's1', 'x')"));
  expect_ok(send("m1", "c1"));
  {
    auto tx = begin_immediate(*pool_);
    ASSERT_TRUE(tx);
    EXPECT_EQ(expect_ok(cascade_delete_channel(tx->conn(), "c2")), std::vector<std::string>{});
    expect_ok(cascade_delete_messages_for_channel(tx->conn(), "c1"));
    EXPECT_EQ(expect_ok(tx->conn().query_one<std::int64_t>("SELECT COUNT(*) FROM messages")), 0);
  }  // not committed
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 1);
}

}  // namespace
}  // namespace tovik::db
