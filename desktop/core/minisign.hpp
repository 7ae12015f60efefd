#pragma once

// Verification of minisign signatures (Ed25519), with which every update package is signed.
//
//   auto key = parse_public_key(builtin_update_key);            // Base64 of the public-key file
//   auto comment = verified_trusted_comment(*key, signature);   // before the package is fetched
//   auto ok = verify_signature(*key, package_bytes, signature);  // Base64 of the .minisig file
//   if (!ok) ... ok.error() says why; nothing may be written
//
// A public-key file is two lines: an untrusted comment and Base64 of "Ed", the 8-byte key id and
// the 32-byte key. A signature file is four: an untrusted comment, Base64 of the algorithm ("Ed"
// signs the file itself, "ED" its BLAKE2b-512 hash), the key id and the 64-byte signature, a line
// "trusted comment: ..." and Base64 of the signature over the first signature and that comment.
// Both the file signature and the comment signature must verify with the key whose id it names.
// The comment's signature covers the file signature too, so a verified comment belongs to exactly
// that signature (and so to the bytes it signs), which is what lets the comment name a release.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovik_app {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// `encoded`: Base64 of the whole public-key file, as the configuration carries it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded);
// `file_text`: the public-key file itself.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view file_text);

// `encoded_signature`: Base64 of the whole signature file. Both give the trusted comment's text
// once it verified; verify_signature also checks the signed bytes.
std::expected<std::string, std::string> verified_trusted_comment(const PublicKey& key,
                                                                 std::string_view encoded_signature);
std::expected<std::string, std::string> verify_signature(const PublicKey& key, std::string_view message,
                                                         std::string_view encoded_signature);

}  // namespace tovik_app
