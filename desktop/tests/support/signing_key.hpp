#pragma once

// A minisign key pair made with the minisign tool for one test, and signatures made with it, in the
// forms the updater reads: Base64 of the whole public-key file and of the whole signature file.
//
//   SigningKey key(dir.path());
//   config.public_key = key.public_key();
//   std::string signature = key.sign(package_bytes);          // hashed ("ED"); legacy: "Ed"
//   std::string release = key.sign(package_bytes, release_comment("0.9.0"));   // binds a release

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik_app::test {

class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& dir);
  std::string public_key() const;
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "tovik test", bool legacy = false) const;

 private:
  std::filesystem::path dir_;
};

// The trusted comment a release of `version` for this build's platform is signed with.
std::string release_comment(std::string_view version);

std::string base64(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tovik_app::test
