/*
 * Treats the room key derivation as a pure function of a secret and a room name. One fixed vector
 * holds the exact output steady, since a changed derivation would give peers different keys for
 * the same room; the other tests hold separation between inputs and the text format.
 */
#include "server/base/e2ee.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovik::e2ee {
namespace {

TEST(RoomMediaKey, KnownVector) {
  EXPECT_EQ(room_media_key("test-secret", "server:s1:channel:c1"),
            "a123cdfe8bf75ebda09d7f4e61f75cd7de3ec9639adec905cd153f53e5e96223");
}

TEST(RoomMediaKey, RoomsAndSecretsGiveUnrelatedKeys) {
  const auto channel = room_media_key("test-secret", "server:s1:channel:c1");
  EXPECT_EQ(room_media_key("test-secret", "server:s1:channel:c1"), channel);
  EXPECT_NE(room_media_key("test-secret", "server:s1:channel:c2"), channel);
  EXPECT_NE(room_media_key("test-secret", "dm:c1"), channel);
  EXPECT_NE(room_media_key("other-secret", "server:s1:channel:c1"), channel);
}

TEST(RoomMediaKey, AlwaysSixtyFourLowerHexDigits) {
  // The last name carries raw UTF-8 bytes, which must not show up in the key.
  for (const auto* room : {"", "dm:x", "server:\xE6\xBC\xA2:channel:y"}) {
    const auto key = room_media_key("", room);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << key;
  }
}

}  // namespace
}  // namespace tovik::e2ee
