/*
 * Tests the keys of conversations: how make() creates them, how is_plain recognises them, and how
 * seal and open turn them into their stored form and back. A stored key may be plain or sealed,
 * and open accepts both.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/base/conversation_keys.hpp"
#include "server/base/crypto.hpp"

namespace tovik::conversation_keys {
namespace {

TEST(ConversationKeys, FreshKeysAre44CharactersOf32RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = make();
    // 32 bytes take 44 Base64 characters, the last of them "=".
    EXPECT_EQ(key.size(), 44u);
    EXPECT_TRUE(is_plain(key)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ConversationKeys, OpenPassesPlainKeysAndOpensSealedOnesOnlyUnderTheirSecret) {
  const auto key = crypto::sealing_key("secret-one");
  const auto other = crypto::sealing_key("secret-two");
  const std::string plain = make();
  const std::string sealed = seal(key, plain);
  // 96 characters hold 72 bytes: the 44 characters of the key's text and 28 that sealing adds. The
  // text is sealed, not the 32 raw bytes.
  EXPECT_EQ(sealed.size(), 96u);
  EXPECT_NE(seal(key, plain), sealed);  // a fresh nonce every time

  struct Case {
    const char* name;
    const crypto::SealingKey& key;
    std::string stored;
    bool opens;
  };
  // The "plain" case passes under an unrelated secret, so no secret is used for it. The last case
  // opens under the right one but is refused, since its content is no key.
  const Case cases[] = {
      {"sealed", key, sealed, true},
      {"plain", other, plain, true},
      {"other secret", other, sealed, false},
      {"not base64", key, "not a key at all", false},
      {"43 characters", key, plain.substr(0, 43), false},
      {"sealed other text", key, crypto::seal(key, std::string_view("hello")), false},
  };
  for (const auto& c : cases) {
    const auto opened = open(c.key, c.stored);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (opened) {
      EXPECT_EQ(*opened, plain) << c.name;
    } else {
      // An error must not carry the key's text, as errors may end up in logs.
      EXPECT_EQ(opened.error().find(plain), std::string::npos) << c.name;
    }
  }
  EXPECT_FALSE(is_plain(sealed));
  // 44 characters of Base64 that hold only 31 bytes are no key.
  EXPECT_FALSE(is_plain(std::string(42, 'A') + "=="));
}

}  // namespace
}  // namespace tovik::conversation_keys
