/*
 * Checks minisign signatures with libsodium. Encoded keys and signatures are Base64 of a whole
 * text file whose own lines hold Base64 again, so both are decoded twice. A signature is parsed
 * and its key id compared with the key's before cryptography runs; then the message signature,
 * where a message is given, and the signature over the trusted comment are checked. The comment is
 * returned only after these checks succeed, and errors come back as text.
 */
#include "desktop/core/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

namespace tovik_app {
namespace {

void ensure_sodium() {
  // A static local is initialised once, even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // An upper bound for the decoded size, cut to the real length below: 8 characters reserve 9
  // bytes and yield at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, decoding may stop early at a foreign character and still succeed,
  // so `end` must also reach the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\n" gives just "a".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view file_text) {
  const auto file_lines = lines(file_text);
  if (file_lines.size() < 2 || !file_lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("malformed minisign public key");
  }
  const auto raw = base64_decode(file_lines[1]);
  // 42 bytes: the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32).
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected("malformed minisign public key");
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded) {
  const auto file = base64_decode(encoded);
  if (!file) return std::unexpected("malformed minisign public key");
  return parse_public_key_file(*file);
}

namespace {

struct SignatureFile {
  std::string algorithm;  // "Ed" or "ED"
  std::string signature;  // 64 bytes
  std::string comment;
  std::string comment_signature;  // 64 bytes
};

std::expected<SignatureFile, std::string> read_signature_file(const PublicKey& key, std::string_view encoded) {
  const auto file = base64_decode(encoded);
  if (!file) return std::unexpected("the signature is not Base64");
  const auto file_lines = lines(*file);
  if (file_lines.size() < 4 || !file_lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("malformed signature");
  }
  const auto raw = base64_decode(file_lines[1]);
  // 74 bytes: algorithm (2), key id (8) and signature (64).
  if (!raw || raw->size() != 74) return std::unexpected("malformed signature");
  SignatureFile out;
  out.algorithm = raw->substr(0, 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED") return std::unexpected("unsupported signature algorithm");
  // Comparing ids first tells a wrong key apart from a changed package.
  if (!std::equal(key.id.begin(), key.id.end(), bytes(*raw) + 2)) {
    return std::unexpected("the package was signed with a different key");
  }
  out.signature = raw->substr(10, 64);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!file_lines[2].starts_with(trusted_prefix)) return std::unexpected("malformed signature");
  out.comment = file_lines[2].substr(trusted_prefix.size());
  const auto global = base64_decode(file_lines[3]);
  if (!global || global->size() != 64) return std::unexpected("malformed signature");
  out.comment_signature = *global;
  return out;
}

std::expected<void, std::string> check_comment(const PublicKey& key, const SignatureFile& file) {
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix, so a
  // comment taken from another signature fails.
  const std::string comment_message = file.signature + file.comment;
  if (crypto_sign_verify_detached(bytes(file.comment_signature), bytes(comment_message), comment_message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace

// Verifies the comment alone, without the package; success says nothing about any package bytes.
std::expected<std::string, std::string> verified_trusted_comment(const PublicKey& key,
                                                                 std::string_view encoded_signature) {
  ensure_sodium();
  auto file = read_signature_file(key, encoded_signature);
  if (!file) return std::unexpected(file.error());
  if (auto checked = check_comment(key, *file); !checked) return std::unexpected(checked.error());
  return std::move(file->comment);
}

std::expected<std::string, std::string> verify_signature(const PublicKey& key, std::string_view message,
                                                         std::string_view encoded_signature) {
  ensure_sodium();
  auto file = read_signature_file(key, encoded_signature);
  if (!file) return std::unexpected(file.error());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  std::string_view signed_bytes = message;
  // "ED" signs the 64-byte BLAKE2b digest of the message, "Ed" the message itself. `digest` is
  // declared outside this block because `signed_bytes` still views it afterwards.
  if (file->algorithm == "ED") {
    crypto_generichash(digest, sizeof digest, bytes(message), message.size(), nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(bytes(file->signature), bytes(signed_bytes), signed_bytes.size(), key.key.data()) !=
      0) {
    return std::unexpected("the signature does not match the package");
  }
  if (auto checked = check_comment(key, *file); !checked) return std::unexpected(checked.error());
  return std::move(file->comment);
}

}  // namespace tovik_app
