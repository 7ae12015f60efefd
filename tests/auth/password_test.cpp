/*
 * Tests the password length rules, the Argon2 hashing and verifying, and the string comparison.
 * Hashes are checked in both directions against the Argon2 library: it must accept the strings
 * made here, and strings it makes with other settings must verify here. Verification has three
 * outcomes, a match, a mismatch and an error, and the tests keep the last two apart.
 */
#include "server/auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

namespace tovik::auth {
namespace {

TEST(PasswordRules, LengthIsCountedInBytes) {
  const struct {
    std::string password;
    bool accepted;
    const char* error;
  } cases[] = {
      {std::string(7, 'a'), false, "Password must be at least 8 characters"},
      {std::string(8, 'a'), true, ""},
      {std::string(128, 'a'), true, ""},
      {std::string(129, 'a'), false, "Password must be at most 128 characters"},
      {"\u00e9\u00e9\u00e9\u00e9", true, ""},  // four two-byte characters
      {[] {
         std::string s;
         // 65 characters of two bytes each make 130 bytes, over the limit of 128 although the
         // character count is far below it.
         for (int i = 0; i < 65; ++i) s += "\u00e9";
         return s;
       }(),
       false, "Password must be at most 128 characters"},
      {" padded ", true, ""},
  };
  for (const auto& c : cases) {
    const auto result = validate_password(c.password);
    EXPECT_EQ(result.has_value(), c.accepted) << c.password;
    // The error column matters for refused rows alone; accepted ones leave it empty.
    if (!result) {
      EXPECT_EQ(result.error(), refusal(Refusal::Kind::invalid, c.error));
    }
  }
}

TEST(PasswordHash, HasTheStoredFormAndAFreshSaltEachTime) {
  const auto first = hash_password_blocking("correct horse");
  const auto second = hash_password_blocking("correct horse");
  ASSERT_TRUE(first && second);
  // The prefix fixes the variant, version and costs: 19456 KiB of memory, two passes and one lane.
  // In unpadded base64, 16 bytes of salt take 22 characters and 32 bytes of hash take 43.
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  // 22 characters of salt, '$', 43 of hash.
  EXPECT_EQ(first->size(), std::string("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
  // The password is the same both times, so only a different salt can set the two strings apart.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(argon2_verify(first->c_str(), "correct horse", 13, Argon2_id), ARGON2_OK) << "the library reads it alike";
  EXPECT_EQ(verify_password_blocking("correct horse", *first), true);
  EXPECT_EQ(verify_password_blocking("correct horse", *second), true);
  // Comparing with false demands a real mismatch, because a result holding an error equals neither
  // true nor false.
  EXPECT_EQ(verify_password_blocking("correct horsf", *first), false);
  EXPECT_EQ(verify_password_blocking("", *first), false);
}

TEST(PasswordHash, VerifiesHashesMadeWithOtherParameters) {
  const std::string salt = "0123456789abcdef";
  char encoded[256];
  // Argon2i with one pass, 64 KiB and a 16-byte hash, so the variant, costs and hash length must
  // all be read from the stored string.
  ASSERT_EQ(argon2i_hash_encoded(1, 64, 1, "pw", 2, salt.data(), salt.size(), 16, encoded, sizeof encoded),
            ARGON2_OK);
  EXPECT_EQ(verify_password_blocking("pw", encoded), true);
  EXPECT_EQ(verify_password_blocking("px", encoded), false);
  ASSERT_EQ(argon2id_hash_encoded(3, 256, 2, "pw", 2, salt.data(), salt.size(), 32, encoded, sizeof encoded),
            ARGON2_OK);
  EXPECT_EQ(verify_password_blocking("pw", encoded), true);
  // Version 16, whose strings may also leave the version out.
  ASSERT_EQ(argon2_hash(1, 64, 1, "pw", 2, salt.data(), salt.size(), nullptr, 16, encoded, sizeof encoded, Argon2_id,
                        ARGON2_VERSION_10),
            ARGON2_OK);
  std::string old_form = encoded;
  EXPECT_EQ(verify_password_blocking("pw", old_form), true) << old_form;
  // Cuts the five characters "v=16$", so the variant is followed directly by the costs. The hash
  // is untouched and must still verify as version 16.
  old_form.erase(old_form.find("v=16$"), 5);
  EXPECT_EQ(verify_password_blocking("pw", old_form), true) << old_form;
  EXPECT_EQ(verify_password_blocking("px", old_form), false) << old_form;
}

TEST(PasswordHash, UnusableStoredValues) {
  // Not a PHC string at all: an error, never a match.
  for (const char* stored : {"!oauth", "", "$", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$a b$c"}) {
    const auto result = verify_password_blocking("whatever1", stored);
    ASSERT_FALSE(result.has_value()) << stored;
    EXPECT_EQ(result.error(), refusal(Refusal::Kind::failed, "Internal error"));
  }
  // A PHC string that Argon2 rejects is a mismatch.
  for (const char* stored : {"$pbkdf2-sha256$i=1000$c2FsdHNhbHQ$aGFzaGhhc2g", "$argon2id$v=19$m=8,t=1,p=1$c2FsdA"}) {
    // Both parse as PHC strings, but one names another algorithm and the other ends after the salt
    // with no hash, so the answer is false and not an error.
    EXPECT_EQ(verify_password_blocking("whatever1", stored), false) << stored;
  }
}

TEST(ConstantTimeEq, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  // The shorter string is a prefix of the longer one, so stopping at the shorter length would
  // wrongly call them equal.
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  // The explicit length of 3 takes the NUL and the byte after it into the views. A comparison that
  // stopped at the NUL would see "a" twice and report a match.
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace tovik::auth
