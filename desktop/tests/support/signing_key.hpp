#pragma once

// A minisign key pair made with the minisign tool for one test, and signatures made with it, in the
// forms the updater reads: Base64 of the whole public-key file and of the whole signature file.
//
//   SigningKey key(dir.path());
//   config.public_key = key.public_key();
//   std::string signature = key.sign(package_bytes);          // hashed ("ED"); legacy: "Ed"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik_app::test {

class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& dir);
  std::string public_key() const;
  std::string sign(std::string_view bytes, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
};

std::string base64(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tovik_app::test
