// Read markers: per user, only ever forward, for any channel id, listed in byte order of the ids.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routes/read_markers.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

using read_markers::get_my_read_markers;
using read_markers::update_my_read_marker;

class ReadMarkersTest : public MessagingTest {
 protected:
  // Takes the body as raw text, so tests can send arrays and text that is not JSON.
  Answer put(const std::string& user, const std::string& body) {
    return call(update_my_read_marker, user, {}, body);
  }
};

TEST_F(ReadMarkersTest, MarkersOnlyMoveForwardAndAreKeptPerUser) {
  EXPECT_EQ(put("alice", R"({"channel_id":"general","sequence":10})").body, R"({"ok":true})");
  // A lower sequence is answered like a success, but the marker stays at 10, as the listing below
  // shows.
  EXPECT_EQ(put("alice", R"({"channel_id":"general","sequence":5})").body, R"({"ok":true})");
  EXPECT_EQ(put("alice", R"({"channel_id":"zz-unknown","sequence":-3})").status, 200u);
  // The fields may also come as an array, in the order channel id, sequence.
  EXPECT_EQ(put("alice", R"(["b-first", 0])").status, 200u);
  EXPECT_EQ(put("bob", R"({"channel_id":"general","sequence":2,"extra":"ignored"})").status, 200u);

  // Compares the text rather than the parsed value, so the order of the ids is checked too.
  EXPECT_EQ(call(get_my_read_markers, "alice").body, R"({"b-first":0,"general":10,"zz-unknown":-3})");
  EXPECT_EQ(call(get_my_read_markers, "bob").body, R"({"general":2})");
  EXPECT_EQ(call(get_my_read_markers, "carol").body, "{}");

  // From -3 to 0 is a step forward, so this one is stored.
  put("alice", R"({"channel_id":"zz-unknown","sequence":0})");
  EXPECT_EQ(call(get_my_read_markers, "alice").json.at("zz-unknown"), 0);
}

TEST_F(ReadMarkersTest, UnreadableBodiesAreRefusedBeforeAnyWrite) {
  // A number in quotes, a fraction, a missing field, a short array and plain text: each must give
  // a 4xx answer.
  for (const std::string body : {R"({"channel_id":"general","sequence":"5"})", R"({"channel_id":"general","sequence":1.5})",
                                 R"({"channel_id":"general"})", R"(["general"])", "not json"}) {
    auto answer = put("alice", body);
    EXPECT_GE(answer.status, 400u) << body;
    EXPECT_LT(answer.status, 500u) << body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM read_markers"), 0);
  EXPECT_EQ(call(get_my_read_markers, "").status, 401u);
}

}  // namespace
}  // namespace tovik::routes::testing
