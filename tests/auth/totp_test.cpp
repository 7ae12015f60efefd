/*
 * Tests the second sign-in factor: six-digit time codes, the secrets behind them, and recovery
 * codes. Generated codes are held against published vectors and against reference_totp, which
 * shares no code with the server. Secrets are followed through the forms they take, as Base32
 * text, as a provisioning URI and sealed for storage. Recovery codes are checked for their shape
 * and for matching their own hash only.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "server/auth/recovery.hpp"
#include "server/auth/totp.hpp"
#include "tests/auth/totp_reference.hpp"

namespace tovik::auth {
namespace {

TotpSecret bytes_of(std::string_view text) { return TotpSecret(text.begin(), text.end()); }

TEST(Totp, CodesFollowTheReferenceComputation) {
  // The SHA-1 vectors of RFC 6238, cut to six digits, and a fresh secret at many instants.
  const TotpSecret rfc = bytes_of("12345678901234567890");
  // Second 59 lies in step 1 (59 / 30). The eight-digit vector 94287082 keeps its last six digits.
  EXPECT_EQ(totp_code_at(rfc, 59), "287082");
  // The code is text, so a leading zero must survive: 07081804 becomes 081804, not 81804.
  EXPECT_EQ(totp_code_at(rfc, 1111111109), "081804");
  EXPECT_EQ(totp_code_at(rfc, 1234567890), "005924");
  const TotpSecret secret = generate_totp_secret();
  ASSERT_EQ(secret.size(), 20u);
  // A stride of 29 seconds moves each sample one second earlier within its 30-second step. The 42
  // samples therefore meet each of the 30 offsets, the first and last second of a step included.
  for (std::int64_t t = 1'700'000'000; t < 1'700'000'000 + 40 * 30; t += 29) {
    EXPECT_EQ(totp_code_at(secret, t), testing::reference_totp(secret, t)) << t;
  }
}

TEST(Totp, OneStepEitherWayIsAcceptedAndNothingElse) {
  const TotpSecret secret = generate_totp_secret();
  // This instant is 5 seconds into its step, and adding multiples of 30 keeps that offset, so
  // code_at_step moves by whole steps.
  const std::int64_t now = 1'700'000'015;
  const auto code_at_step = [&](int steps) { return testing::reference_totp(secret, now + steps * 30); };
  struct Case {
    std::string code;
    bool held;
  };
  const std::string current = code_at_step(0);
  // A code two steps away is refused unless it happens to equal an accepted one.
  const auto accepted = [&](const std::string& code) {
    // The secret is random, so codes of different steps can coincide. A fixed false for two steps
    // away would fail now and then.
    return code == code_at_step(-1) || code == current || code == code_at_step(1);
  };
  // The last four cases alter the shape of a right code: a space inside, five digits, seven
  // digits, nothing. The verifier takes exactly six digits and tidies nothing up.
  const Case cases[] = {
      {code_at_step(-1), true},
      {current, true},
      {code_at_step(1), true},
      {code_at_step(-2), accepted(code_at_step(-2))},
      {code_at_step(2), accepted(code_at_step(2))},
      {current.substr(0, 3) + " " + current.substr(3), false},
      {current.substr(0, 5), false},
      {current + "0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_totp_code(secret, c.code, now), c.held) << "'" << c.code << "'";
}

TEST(Totp, SecretsAreShownInUnpaddedBase32AndAProvisioningUri) {
  // Six bytes are 48 bits, which need ten characters of five bits. Padded Base32 would add six "="
  // signs.
  EXPECT_EQ(base32_encode(bytes_of("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(base32_encode(bytes_of("f")), "MY");
  const TotpSecret secret = generate_totp_secret();
  const std::string text = base32_encode(secret);
  // 20 bytes are 160 bits, exactly 32 characters of five bits.
  EXPECT_EQ(text.size(), 32u);
  EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z2-7]{32}")));

  EXPECT_EQ(otpauth_uri(bytes_of("foobar"), "dana_b-2", "Tovik"),
            "otpauth://totp/Tovik:dana_b-2?secret=MZXW6YTBOI&issuer=Tovik&algorithm=SHA1&digits=6&period=30");
  // The name is escaped byte by byte in UTF-8, so "ë" gives %C3%AB. A space becomes %20, not "+",
  // while "." and "~" stay as they are.
  EXPECT_EQ(otpauth_uri(bytes_of("foobar"), "Zoë.x~ y", "Tovik"),
            "otpauth://totp/Tovik:Zo%C3%AB.x~%20y?secret=MZXW6YTBOI&issuer=Tovik&algorithm=SHA1&digits=6&period=30");
}

TEST(Totp, SealedSecretsOpenOnlyUnderTheirOwnTokenSecret) {
  const SealingKey key = totp_seed_key("token secret");
  const TotpSecret secret = generate_totp_secret();
  const std::string first = encrypt_seed(key, secret);
  const std::string second = encrypt_seed(key, secret);
  // 64 Base64 characters hold 48 bytes: the 20 of the secret and 28 that sealing adds.
  EXPECT_EQ(first.size(), 64u);
  // Sealing the same secret twice gives different text, so sealed values can't be compared to find
  // equal secrets.
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt_seed(key, first), secret);
  // The key is derived anew from the same text and still opens the seed, so the derivation has to
  // stay deterministic.
  EXPECT_EQ(decrypt_seed(totp_seed_key("token secret"), second), secret);

  struct Case {
    std::string sealed;
    std::string error;
  };
  // Each case fails at another stage, and the error names it: opening under the wrong key, the
  // length check, the Base64 decoding.
  const Case cases[] = {
      {encrypt_seed(totp_seed_key("another secret"), secret), "seed decrypt"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "seed too short"},  // 26 bytes
      {"not base64!", "seed base64"},
  };
  for (const auto& c : cases) {
    const auto opened = decrypt_seed(key, c.sealed);
    ASSERT_FALSE(opened) << c.sealed;
    EXPECT_EQ(opened.error(), c.error) << c.sealed;
  }
}

TEST(RecoveryCodes, TenCodesOfThreeGroupsFromTheUnambiguousAlphabet) {
  const auto codes = generate_recovery_codes(recovery_codes_per_issue);
  ASSERT_EQ(codes.size(), 10u);
  std::set<char> seen;
  for (const auto& code : codes) {
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << code;
    for (char c : code) seen.insert(c);
  }
  // The set also holds the hyphen, so more than 20 entries means at least 20 different letters and
  // digits.
  EXPECT_GT(seen.size(), 20u);  // 120 draws reach most of the 32 characters
}

TEST(RecoveryCodes, OnlyTheExactTextMatchesItsHash) {
  const std::string code = "ABCD-EFGH-JK23";
  const auto stored = hash_recovery_code(code);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // Each hash of the same code differs, so a stored hash can't be found by hashing again and
  // comparing; verify_recovery_code has to do it.
  EXPECT_NE(*hash_recovery_code(code), *stored);
  EXPECT_TRUE(verify_recovery_code(code, *stored));
  // Lower case, missing hyphens and a leading space are all refused: the text is not normalised
  // before it is checked.
  for (const std::string other : {"abcd-efgh-jk23", "ABCDEFGHJK23", "ABCD-EFGH-JK24", " ABCD-EFGH-JK23"}) {
    EXPECT_FALSE(verify_recovery_code(other, *stored)) << other;
  }
  // Stored text that is no hash at all gives a plain false, whatever the code.
  EXPECT_FALSE(verify_recovery_code(code, "!oauth"));
  EXPECT_FALSE(verify_recovery_code(code, ""));
}

}  // namespace
}  // namespace tovik::auth
