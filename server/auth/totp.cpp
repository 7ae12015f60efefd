/*
 * Makes, seals and checks the secrets behind six-digit sign-in codes. A new secret leaves through
 * the URI, which carries it in Base32, and goes to storage through the sealing calls of crypto.
 * Checking runs the other way: the opened bytes and a clock value go to the step search, which has
 * liboath generate one code per candidate step and compares each with the given text. Nothing is
 * kept between calls except the one-time set-up of liboath, which code generation triggers itself.
 */
#include "server/auth/totp.hpp"

#include <liboath/oath.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include "server/base/log.hpp"

namespace tovik::auth {
namespace {

constexpr unsigned code_digits = 6;
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

void init_oath_once() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished, so none goes on to
  // generate a code with liboath half set up.
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) {
      log::error("liboath failed to initialise");
      std::abort();
    }
  });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // outside the table. The byte 0xC3 becomes "%C3".
  for (const unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

TotpSecret generate_totp_secret() {
  TotpSecret secret(totp_secret_bytes);
  crypto::random_bytes(std::span(reinterpret_cast<unsigned char*>(secret.data()), secret.size()));
  return secret;
}

std::string base32_encode(const TotpSecret& bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    // At most 4 unwritten bits are waiting when the next 8 arrive, so the older bits pushed off
    // the top of the 32-bit buffer have already been written.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(base32_alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The left-over bits are filled up with zeros on the right. The single byte 0xFF first gives 31
  // ("7"); its last three bits then become 11100, which is 28 ("4").
  if (bits > 0) out.push_back(base32_alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string otpauth_uri(const TotpSecret& secret, std::string_view account_name, std::string_view issuer) {
  std::string uri = "otpauth://totp/";
  uri += issuer;
  uri += ':';
  uri += percent_encode(account_name);
  uri += "?secret=";
  uri += base32_encode(secret);
  uri += "&issuer=";
  uri += issuer;
  uri += "&algorithm=SHA1&digits=6&period=30";
  return uri;
}

SealingKey totp_seed_key(std::string_view token_secret) { return crypto::sealing_key(token_secret); }

std::string encrypt_seed(const SealingKey& key, const TotpSecret& secret) { return crypto::seal(key, secret); }

std::expected<TotpSecret, std::string> decrypt_seed(const SealingKey& key, std::string_view sealed) {
  return crypto::unseal(key, sealed);
}

std::string totp_code_at(const TotpSecret& secret, std::int64_t unix_seconds) {
  init_oath_once();
  // One character more than the digits, for the terminating zero that liboath writes.
  std::array<char, code_digits + 1> code{};
  const int rc = oath_totp_generate(reinterpret_cast<const char*>(secret.data()), secret.size(),
                                    static_cast<time_t>(unix_seconds), totp_step_seconds, 0, code_digits, code.data());
  if (rc != OATH_OK) return {};  // only for a time before the epoch: matches no code
  return std::string(code.data(), code_digits);
}

std::optional<std::int64_t> matching_totp_step(const TotpSecret& secret, std::string_view code,
                                               std::int64_t unix_seconds) {
  if (code.size() != code_digits) return std::nullopt;
  std::optional<std::int64_t> matched;
  // Every step is computed and compared, so the time taken does not tell which one matched.
  for (const std::int64_t offset : {-totp_step_seconds, std::int64_t{0}, totp_step_seconds}) {
    // At 95 seconds the loop tries 65, 95 and 125, which are steps 2, 3 and 4.
    const std::int64_t at = unix_seconds + offset;
    const std::string expected = totp_code_at(secret, at);
    // The size test covers the empty string that totp_code_at returns when it could not generate a
    // code.
    if (expected.size() == code.size() && crypto::constant_time_equal(expected, code)) {
      matched = at / totp_step_seconds;
    }
  }
  return matched;
}

bool verify_totp_code(const TotpSecret& secret, std::string_view code, std::int64_t unix_seconds) {
  return matching_totp_step(secret, code, unix_seconds).has_value();
}

}  // namespace tovik::auth
