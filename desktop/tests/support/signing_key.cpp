/*
 * Produces minisign keys and signatures for tests by running the minisign command through the
 * shell, and returns them as Base64 text. The constructor writes key.pub and key.sec into a
 * directory the caller supplies; public_key() and sign() go back to those files each time, so the
 * directory must last as long as the key is used. A command that fails becomes a
 * std::runtime_error.
 */
#include "desktop/tests/support/signing_key.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "desktop/core/update_manifest.hpp"

namespace tovik_app::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the closing NUL that sodium_bin2base64 writes, so the last
  // character is dropped: 3 bytes need room for 5 characters and give a string of 4.
  out.resize(out.size() - 1);
  return out;
}

SigningKey::SigningKey(const fs::path& dir) : dir_(dir) {
  const std::string command = "minisign -G -f -W -p '" + (dir / "key.pub").string() + "' -s '" +
                              (dir / "key.sec").string() + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
}

std::string SigningKey::public_key() const { return base64(read_file(dir_ / "key.pub")); }

std::string release_comment(std::string_view version) {
  return "tovik-desktop version:" + std::string(version) + " platform:" + std::string(package_platform);
}

std::string SigningKey::sign(std::string_view bytes, std::string_view trusted_comment, bool legacy) const {
  const fs::path file = dir_ / "payload";
  // The stream is a temporary that closes at the end of this statement, so the payload is on disk
  // before minisign opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                              "' -m '" + file.string() + "' -t '" + std::string(trusted_comment) + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_file(fs::path(file.string() + ".minisig")));
}

}  // namespace tovik_app::test
