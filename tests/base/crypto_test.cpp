/*
 * Checks the cryptographic helpers against known answers and at their edges: digests and MACs,
 * hexadecimal and Base64 text, comparison and random bytes. The two Base64 forms are kept strictly
 * apart, so each decoder is shown text that only the other would take. Where a result may hold an
 * error, value_or puts in "<error>", so a failure shows up as a readable mismatch.
 */
#include "server/base/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace tovik::crypto {
namespace {

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    std::string key;
    std::string message;
    std::string_view hmac;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1, 2 and 6 (a key longer than the hash's block).
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Twice in a row under each key, as a token check does: the second MAC restarts the keyed state.
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.message)), c.hmac) << c.message;
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex(std::string_view()), "");
  // The length is given because the bytes begin with a zero, at which a plain literal would end.
  EXPECT_EQ(to_hex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  const Sha256Digest digest = hmac_sha256("k", "m");
  // A digest and the same bytes seen as text must give the same digits.
  EXPECT_EQ(to_hex(digest), to_hex(as_string_view(digest)));
}

TEST(Base64Forms, Rfc4648Vectors) {
  // Each row holds the raw bytes, the standard form with padding and the URL form without. The
  // last row uses only the two symbols in which the alphabets differ.
  const std::string_view vectors[][3] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& [bytes, standard, url] : vectors) {
    EXPECT_EQ(base64_encode(bytes), standard);
    EXPECT_EQ(base64_decode(standard).value_or("<error>"), bytes) << standard;
    EXPECT_EQ(base64url_encode(bytes), url);
    EXPECT_EQ(base64url_decode(url).value_or("<error>"), bytes) << url;
  }
}

TEST(Base64Forms, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The samples are 256 to 263 bytes long, so each remainder of three, and with it each kind of
  // padding, occurs. The bytes put in front also shift every value to all three places within a
  // group.
  for (std::size_t length = 0; length <= 7; ++length) {
    const std::string sample = bytes.substr(256 - length) + bytes;
    EXPECT_EQ(base64_decode(base64_encode(sample)).value_or("<error>"), sample) << length;
    EXPECT_EQ(base64url_decode(base64url_encode(sample)).value_or("<error>"), sample) << length;
  }
}

TEST(Base64Forms, DecodersRefuseTheOtherFormAndNameTheFault) {
  struct Case {
    bool url;
    std::string_view text;
    std::string_view error;
  };
  // Symbols are reported as decimal byte values and offsets count from 0: "=" is 61, at offset 2
  // in "Zg==". Five characters can't be a whole encoding, since the fifth alone holds only 6 bits.
  // "Zh" is refused because "h" is 33, binary 100001, and its low four bits belong to no byte;
  // only "Zg" spells that byte.
  const Case cases[] = {
      {false, "-_8=", "Invalid symbol 45, offset 0."},
      {false, "Zg", "Invalid padding"},
      {false, "Zm9vYg=", "Invalid padding"},
      {true, "Zg==", "Invalid symbol 61, offset 2."},
      {true, "=", "Invalid symbol 61, offset 0."},
      {true, "Zm+v", "Invalid symbol 43, offset 2."},
      {true, "Zm9v\n", "Invalid symbol 10, offset 4."},
      {true, "Zm 9v", "Invalid symbol 32, offset 2."},
      {true, "Zm9vY", "Invalid input length: 5"},
      {true, "Zh", "Invalid last symbol 104, offset 1."},
      {true, "Zm9", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    const auto result = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  // The texts differ only after a zero byte, so a comparison that stopped there would call them
  // equal.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // Both buffers start as zeros, so a part that was never written would stay zero and be noticed.
  std::array<unsigned char, 64> first{};
  std::array<unsigned char, 64> second{};
  random_bytes(first);
  // This variant reports failure through its result, while random_bytes returns nothing to check.
  ASSERT_TRUE(try_random_bytes(second));
  EXPECT_NE(first, second);
  // An all-zero run of 16 random bytes has odds of 2^-128.
  for (std::size_t quarter = 0; quarter < 4; ++quarter) {
    // Looking at each quarter by itself finds a buffer filled only in part, which the comparison
    // of the two whole buffers would miss.
    const auto from = static_cast<std::ptrdiff_t>(quarter * 16);
    const bool first_zero = std::all_of(first.begin() + from, first.begin() + from + 16, [](auto b) { return b == 0; });
    EXPECT_FALSE(first_zero) << quarter;
  }
}

}  // namespace
}  // namespace tovik::crypto
