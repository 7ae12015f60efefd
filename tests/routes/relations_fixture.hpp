/*
 * Builds the starting state for tests of direct conversations and friendships by writing straight
 * to the database and the broker, without going through the routes. The constructor adds three
 * users on top of the inherited scene, and the helpers then connect users by id. Conversations and
 * friendships are database rows, while calls and subscriptions live in the broker, so a test has
 * to set up each side it needs: adding a conversation subscribes nobody, and adding a call creates
 * no conversation.
 */
#pragma once

// The messaging scene (messaging_fixture.hpp) plus what direct conversations and friendships need:
// fresh users without relations, friendships, conversations with sealed keys, and a call record.

#include <string>
#include <utility>

#include "server/base/conversation_keys.hpp"
#include "server/base/crypto.hpp"
#include "server/routes/dms.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {

class RelationsTest : public MessagingTest {
 protected:
  RelationsTest() {
    // The ids are lower case while Dave's username has a capital, so a mix-up of id and username
    // shows. Only erin has an avatar, which gives tests both the NULL and the filled case.
    exec(R"sql(
      INSERT INTO users (id, username, password_hash, display_name, avatar, created_at) VALUES
        ('dave', 'Dave', 'x', 'Dave D', NULL, '2024-02-01T00:00:00+00:00'),
        ('erin', 'erin', 'x', 'Erin E', 'data:image/png;base64,AA==', '2024-02-02T00:00:00+00:00'),
        ('frank', 'frank', 'x', 'Frank F', NULL, '2024-02-03T00:00:00+00:00');
    )sql");
  }

  void befriend(const std::string& a, const std::string& b, const std::string& since = "2024-03-01T00:00:00+00:00") {
    // A friendship is two rows, one seen from each side: befriending dave and erin stores (dave,
    // erin) and (erin, dave). One statement writes both with the same date, so a failure leaves no
    // half friendship.
    auto done = pool().execute(
        "INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES (?, ?, 'accepted', ?), "
        "(?, ?, 'accepted', ?)",
        a, b, since, b, a, since);
    ASSERT_TRUE(done) << done.error().message;
  }

  // A conversation row in stored order with a sealed key; gives the plain key.
  std::string add_conversation(const std::string& id, const std::string& a, const std::string& b,
                               const std::string& status = "accepted",
                               std::optional<std::string> requester = std::nullopt,
                               std::optional<std::string> blocked_by = std::nullopt,
                               const std::string& created_at = "2024-04-01T00:00:00+00:00") {
    const std::string plain = conversation_keys::make();
    // The pair is put in canonical order first, so callers may name the two users either way round
    // and get the same user1 and user2.
    const auto pair = dms::canonical_pair(a, b);
    auto done = pool().execute(
        "INSERT INTO dm_channels (id, user1_id, user2_id, created_at, encryption_key, status, requester_id, "
        "blocked_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, pair.user1, pair.user2, created_at, dms::encrypt_dm_key(state_, plain), status, requester, blocked_by);
    // EXPECT is used because ASSERT cannot return from a function that gives a value. The error is
    // read only on failure, as a successful result holds none.
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return plain;
  }

  // A call record in the broker, ringing unless `accepted`.
  void add_call(const std::string& dm_id, const std::string& caller, const std::string& callee, bool accepted = false) {
    // The record starts at the present moment. A refused insert fails the test but leaves only
    // this helper.
    ASSERT_TRUE(state_.broker->dm_calls().insert(
        dm_id, ws::DmCallState{caller, callee, std::chrono::steady_clock::now(), std::nullopt, std::nullopt, accepted}));
  }

  std::string stored_text(const std::string& sql) {
    auto value = pool().query_one<std::string>(sql);
    // A query that gives no value fails the test and yields an empty text, so the caller can go on
    // without reading an absent result.
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::string();
  }

  bool subscribed(const std::string& channel, const std::string& user) {
    const auto subscribers = state_.broker->get_channel_subscribers(channel);
    return std::find(subscribers.begin(), subscribers.end(), user) != subscribers.end();
  }
};

}  // namespace tovik::routes::testing
