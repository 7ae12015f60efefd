/*
 * Provides hashing, random draws, text encodings and the sealing of secrets on top of OpenSSL.
 * Failures split in two: bad input to a decoder or to unseal comes back as an error value, while a
 * crypto library that fails at hashing, random bytes or sealing ends the process through fatal.
 * Both Base64 variants run through one encoder and one decoder, steered by a Base64Form. Sealing
 * builds on the rest: hmac_sha256 derives the key, random_bytes gives the nonce and standard
 * Base64 carries the result. The HMAC context is kept per thread, so callers need no lock.
 */
#include "server/base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include "server/base/log.hpp"

namespace tovik::crypto {
namespace {

// Aborts rather than throws, so no caller can catch the failure and go on with an unfilled digest
// or buffer.
[[noreturn]] void fatal(const char* what) {
  log::error("fatal: {}", what);
  std::abort();
}

// --- Base64 (RFC 4648) ---

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values run from 0 to 63, so this can never be mistaken for one.
constexpr std::uint8_t invalid_symbol = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Maps each possible byte to its place in the alphabet, or to invalid_symbol. "=" is in neither
// alphabet, so the tables reject it and padding needs its own handling in decode_last_quad.
constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = invalid_symbol;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr DecodeTable standard_table = make_decode_table(standard_alphabet);
constexpr DecodeTable url_table = make_decode_table(url_alphabet);

enum class Padding : bool { none, required };

// What sets the two variants apart. The alphabet and the table must describe the same symbols, or
// encoded text would not decode back.
struct Base64Form {
  std::string_view alphabet;
  const DecodeTable& table;
  Padding padding;
};
constexpr Base64Form standard_form{standard_alphabet, standard_table, Padding::required};
constexpr Base64Form url_form{url_alphabet, url_table, Padding::none};

std::string encode(std::string_view bytes, const Base64Form& form) {
  const bool padded = form.padding == Padding::required;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. This is exact with
  // padding and slightly more than needed without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, which splits into 19, 22, 5 and
    // 46, giving "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(form.alphabet[(v >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes left over are filled up with zero bits and give two or three symbols. "M"
    // is 0x4D0000, so the symbols are 19 and 16: "TQ==" with padding, "TQ" without.
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(form.alphabet[(v >> 18) & 0x3F]);
    out.push_back(form.alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(form.alphabet[(v >> 6) & 0x3F]);
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::string invalid_symbol_error(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Every group of four symbols but the last, which may be short or hold padding.
std::expected<void, std::string> decode_full_quads(std::string_view text, std::size_t end, const DecodeTable& table,
                                                   std::string& out) {
  // The caller passes an end that is a multiple of four and lies within the text, so i + j needs
  // no bounds check. An "=" here fails as an invalid symbol, which keeps padding out of every
  // group but the last.
  for (std::size_t i = 0; i < end; i += 4) {
    std::uint32_t value = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto byte = static_cast<unsigned char>(text[i + j]);
      const auto morsel = table[byte];
      if (morsel == invalid_symbol) return std::unexpected(invalid_symbol_error(i + j, byte));
      value = (value << 6) | morsel;
    }
    // The reverse of the encoder's split: the 24 bits are given out from the highest byte down,
    // and the casts drop the bits above each byte.
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
  }
  return {};
}

// Decodes what follows the full groups, at most four characters, and makes the checks that only
// the end of the text needs: where padding stands, how much there is, and whether leftover bits
// are zero. Empty text passes through and adds nothing.
std::expected<void, std::string> decode_last_quad(std::string_view text, std::size_t start, const Base64Form& form,
                                                  std::string& out) {
  const bool padded = form.padding == Padding::required;
  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (padded && byte == '=') {
      // One byte needs two symbols, so "=" cannot stand in the first two places of the group.
      if (i - start < 2) return std::unexpected(invalid_symbol_error(i, byte));
      if (padding_count == 0) first_padding = i;
      ++padding_count;
      continue;
    }
    // A symbol after padding is reported as the "=" before it: "TQ=A" fails with symbol 61 at
    // offset 2.
    if (padding_count > 0) return std::unexpected(invalid_symbol_error(first_padding, '='));
    const auto morsel = form.table[byte];
    if (morsel == invalid_symbol) return std::unexpected(invalid_symbol_error(i, byte));
    last_symbol = byte;
    morsels[morsel_count++] = morsel;
  }
  // A lone symbol holds six bits, less than a byte: "TWFuT" fails here with length 5.
  if (!text.empty() && morsel_count < 2)
    return std::unexpected("Invalid input length: " + std::to_string(start + morsel_count));
  // The standard form needs a complete group, so "TQ" fails here while base64url accepts it.
  if (padded && (padding_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols hold 12 bits and give one byte, three hold 18 and give two, and four hold 24 and
  // give three.
  const std::size_t byte_count = morsel_count * 6 / 8;
  // The symbols are packed against the top of the 32 bits, so byte i is found at shift 24 - 8 * i
  // however many there are.
  const std::uint32_t value = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                              (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Masks the bits below the last whole byte, which must be zero so that each byte string has just
  // one accepted text. "TQ==" gives 0x4D with four zero bits left. "TR==" would give the same byte
  // but leaves a set bit, so it is refused.
  const std::uint32_t unused_bits = byte_count == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (byte_count * 8);
  if ((value & unused_bits) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(start + morsel_count - 1) + ".");
  for (std::size_t i = 0; i < byte_count; ++i) out.push_back(static_cast<char>(value >> (24 - 8 * i)));
  return {};
}

std::expected<std::string, std::string> decode(std::string_view text, const Base64Form& form) {
  const std::size_t remainder = text.size() % 4;
  // A single stray trailing byte (a newline, say) is reported as such rather than as a bad length.
  if (remainder == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    // An "=" is let through to the normal path, so that a bad symbol earlier in the text is
    // reported first.
    const bool is_padding = form.padding == Padding::required && last == '=';
    if (!is_padding && form.table[last] == invalid_symbol)
      return std::unexpected(invalid_symbol_error(text.size() - 1, last));
  }
  // The last group is held back even when it is complete, since it may contain padding: 8
  // characters split at 4, and so do 6 or 7. Text shorter than four characters goes wholly to
  // decode_last_quad.
  const std::size_t full_quads_end =
      remainder == 0 ? (text.size() >= 4 ? text.size() - 4 : 0) : text.size() - remainder;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  if (auto full = decode_full_quads(text, full_quads_end, form.table, out); !full) return std::unexpected(full.error());
  if (auto last = decode_last_quad(text, full_quads_end, form, out); !last) return std::unexpected(last.error());
  return out;
}

}  // namespace

std::string_view as_string_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    fatal("SHA-256 failed in the crypto library");
  }
  return digest;
}

namespace {

// HMAC() looks the MAC and its digest up by name on every call, under the crypto library's locks
// (most of the time of a token check). Instead each thread keeps one keyed context, restarted for
// the next MAC under the same key; a MAC under another key keys it anew.
struct KeyedHmac {
  EVP_MAC_CTX* ctx = nullptr;
  // The key that ctx is currently set to. Empty means that no key is remembered, so the context
  // must be keyed before use.
  std::string key;
  ~KeyedHmac() {
    EVP_MAC_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// A context with the digest chosen and no key, copied once for each thread.
const EVP_MAC_CTX* hmac_sha256_prototype() {
  // A static local is initialised once even when threads race to it. The prototype is never keyed
  // or freed, so a new thread can copy it at any time.
  static EVP_MAC_CTX* const prototype = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      fatal("HMAC-SHA256 is missing in the crypto library");
    }
    return ctx;
  }();
  return prototype;
}

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  thread_local KeyedHmac keyed;
  // Runs on a thread's first MAC only. If the copy fails, started stays false and the check below
  // stops the process.
  if (keyed.ctx == nullptr) keyed.ctx = EVP_MAC_CTX_dup(hmac_sha256_prototype());
  bool started = false;
  if (keyed.ctx != nullptr) {
    // A null key tells the library to restart with the key it already holds, skipping the key
    // setup. An empty key never takes this path, because an empty record also stands for a context
    // that has no key yet.
    if (!keyed.key.empty() && keyed.key == key) {
      started = EVP_MAC_init(keyed.ctx, nullptr, 0, nullptr) == 1;  // the same key again
    } else {
      // The old key is wiped and forgotten before the context changes, and the new one is recorded
      // only once keying worked. A match above therefore means that the context really holds that
      // key.
      OPENSSL_cleanse(keyed.key.data(), keyed.key.size());
      keyed.key.clear();
      // The library refuses a null key pointer even for an empty key.
      static const unsigned char empty_key = 0;
      const auto* key_data = key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
      started = EVP_MAC_init(keyed.ctx, key_data, key.size(), nullptr) == 1;
      if (started) keyed.key.assign(key);
    }
  }
  Sha256Digest digest{};
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!started || EVP_MAC_update(keyed.ctx, bytes, message.size()) != 1 ||
      EVP_MAC_final(keyed.ctx, digest.data(), &size, digest.size()) != 1 || size != digest.size()) {
    fatal("HMAC-SHA256 failed in the crypto library");
  }
  return digest;
}

bool try_random_bytes(std::span<unsigned char> out) {
  // RAND_bytes takes its length as an int, so a larger size is refused rather than narrowed.
  // Through random_bytes that refusal stops the process.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void random_bytes(std::span<unsigned char> out) {
  if (!try_random_bytes(out)) fatal("the system's secure random source failed");
}

std::uint32_t random_uint32() {
  std::array<unsigned char, 4> bytes{};
  random_bytes(bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::uint32_t random_below(std::uint32_t bound) {
  // The largest multiple of bound that fits, so every remainder below it is equally likely. For a
  // bound of 10 it is 4294967290: the six values from there up are drawn again, as they would
  // favour the remainders 0 to 5.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  while (true) {
    const std::uint32_t value = random_uint32();
    if (value < limit) return value % bound;
  }
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_form); }

std::expected<std::string, std::string> base64_decode(std::string_view text) { return decode(text, standard_form); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_form); }

std::expected<std::string, std::string> base64url_decode(std::string_view text) { return decode(text, url_form); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty texts are settled first, since an empty view may hold a null pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- Sealing ---

namespace {

// Both labels feed the sealing key. Changing either one changes the key, and everything sealed
// before would then fail to open.
constexpr std::string_view sealing_extract_label = "ember-2fak-wrap-kdf-v9";
constexpr std::string_view sealing_expand_label = "otc-blob-cipher-k";
constexpr std::size_t sealing_nonce_size = 12;
constexpr std::size_t sealing_tag_size = 16;

std::string_view chars_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_cipher_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("cipher context allocation failed in the crypto library");
  return ctx;
}

}  // namespace

// The first label is the HMAC key and the secret its message; that digest then keys the second
// HMAC over the other label. Each step normally rekeys this thread's HMAC context, so a caller
// that seals often does better to keep the result.
SealingKey sealing_key(std::string_view token_secret) {
  const Sha256Digest prk = hmac_sha256(sealing_extract_label, token_secret);
  const Sha256Digest key = hmac_sha256(as_string_view(prk), sealing_expand_label);
  SealingKey out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

std::string seal(const SealingKey& key, std::span<const std::uint8_t> plain) {
  // Laid out as nonce, ciphertext, tag. GCM ciphertext is as long as the plain text, so 44 bytes
  // make 12 + 44 + 16 = 72, or 96 characters in Base64.
  std::vector<std::uint8_t> sealed(sealing_nonce_size + plain.size() + sealing_tag_size);
  // Each call needs a new nonce: using one twice under the same key would break GCM's secrecy and
  // its tamper check.
  random_bytes(std::span(sealed.data(), sealing_nonce_size));

  auto ctx = new_cipher_context();
  int written = 0;
  int final_written = 0;
  // The order matters: the tag exists only after the final step, and && stops at the first call
  // that fails.
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + sealing_nonce_size, &written, plain.data(),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + sealing_nonce_size + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealing_tag_size),
                          sealed.data() + sealing_nonce_size + plain.size()) == 1;
  // AES-GCM with a 32-byte key cannot fail short of a broken library.
  if (!ok) fatal("AES-256-GCM sealing failed in the crypto library");
  return base64_encode(chars_of(sealed));
}

std::string seal(const SealingKey& key, std::string_view plain) {
  return seal(key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

// Reverses seal with the same key and layout. The three error texts tell apart bad encoding,
// missing bytes and a failed tag check.
std::expected<std::vector<std::uint8_t>, std::string> unseal(const SealingKey& key, std::string_view sealed) {
  auto text = base64_decode(sealed);
  if (!text) return std::unexpected("seed base64");
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is allowed and stands for
  // empty plain text.
  if (bytes.size() < sealing_nonce_size + sealing_tag_size) return std::unexpected("seed too short");

  const std::size_t cipher_size = bytes.size() - sealing_nonce_size - sealing_tag_size;
  std::vector<std::uint8_t> plain(cipher_size);
  std::uint8_t* tag = bytes.data() + sealing_nonce_size + cipher_size;
  auto ctx = new_cipher_context();
  int written = 0;
  int final_written = 0;
  // The expected tag must be set before the final step, which compares it. Decrypted bytes are
  // already in plain by then but unverified, so they are returned only when every call succeeds.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, bytes.data() + sealing_nonce_size,
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sealing_tag_size), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) return std::unexpected("seed decrypt");
  return plain;
}

}  // namespace tovik::crypto
