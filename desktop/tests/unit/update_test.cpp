#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sodium.h>

#include "desktop/core/minisign.hpp"
#include "desktop/core/update_manifest.hpp"
#include "desktop/core/updater.hpp"
#include "desktop/tests/support/signing_key.hpp"
#include "desktop/tests/support/static_http_server.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

namespace fs = std::filesystem;

using test::base64;
using test::read_file;
using test::SigningKey;

TEST(UpdateVersions, Precedence) {
  struct Case {
    std::string_view a, b;
    std::optional<int> order;
  } cases[] = {
      {"0.8.11", "0.8.10", 1},     {"0.8.10", "0.8.10", 0},        {"0.8.9", "0.8.10", -1},
      {"0.10.0", "0.9.99", 1},     {"1.0.0", "0.99.99", 1},        {"v0.8.11", "0.8.10", 1},
      {"0.8.10-rc.1", "0.8.10", -1}, {"0.8.11-rc.1", "0.8.10", 1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"0.8.10+build.5", "0.8.10", 0}, {"0.8", "0.8.10", std::nullopt}, {"0.8.x", "0.8.10", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt}, {"", "0.8.10", std::nullopt}, {"0.8.10-", "0.8.10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, ReadsThisPlatformsPackage) {
  const std::string platform(package_platform);
  const auto manifest = parse_manifest(R"({"version":"0.9.0","notes":"New","date":"2026-01-01T00:00:00Z",
      "packages":{")" + platform + R"(":{"url":"https://u/p","signature":"c2ln"},"other-os":{"url":"x","signature":"y"}}})",
                                       package_platform);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "0.9.0");
  EXPECT_EQ(manifest->notes, "New");
  ASSERT_TRUE(manifest->package);
  EXPECT_EQ(manifest->package->url, "https://u/p");

  const std::pair<std::string, bool> cases[] = {
      {R"({"version":"0.9.0"})", true},  // no package for this platform: no update
      {R"({"version":"0.9.0","packages":{")" + platform + R"(":{"url":"https://u/p"}}})", false},
      {R"({"version":"latest"})", false},
      {R"([])", false},
      {"not json", false},
  };
  for (const auto& [body, readable] : cases) EXPECT_EQ(parse_manifest(body, package_platform).has_value(), readable) << body;
}

class Signatures : public ::testing::Test {
 protected:
  tovik::test::TempDir dir_a, dir_b;
  SigningKey key{dir_a.path()};
  SigningKey other{dir_b.path()};
};

TEST_F(Signatures, VerifyOnlyTheSignedBytesWithTheRightKey) {
  const std::string package = "new executable bytes \x01\x02\x03";
  auto public_key = parse_public_key(key.public_key());
  ASSERT_TRUE(public_key) << public_key.error();
  std::string flipped = package;
  flipped[5] ^= 0x01;
  struct Case {
    std::string name;
    std::string message;
    std::string signature;
    bool valid;
  } cases[] = {
      {"hashed", package, key.sign(package), true},
      {"legacy", package, key.sign(package, "tovik test", true), true},
      {"flipped byte", flipped, key.sign(package), false},
      {"flipped byte legacy", flipped, key.sign(package, "tovik test", true), false},
      {"wrong key", package, other.sign(package), false},
      {"not base64", package, "!!!", false},
      {"garbage", package, base64("untrusted comment: x\nAAAA\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_signature(*public_key, c.message, c.signature).has_value(), c.valid) << c.name;
}

TEST_F(Signatures, ATamperedTrustedCommentIsRefused) {
  const std::string package = "bytes";
  const auto public_key = parse_public_key(key.public_key());
  std::string file;
  {
    std::string encoded = key.sign(package);
    std::string decoded(encoded.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(), encoded.size(),
                      nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file = decoded.substr(0, length);
  }
  const auto at = file.find("tovik test");
  ASSERT_NE(at, std::string::npos);
  file.replace(at, 10, "tovik TEST");
  EXPECT_FALSE(verify_signature(*public_key, package, base64(file)));
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nRWQ=\n")));
}

TEST(BuiltInKey, IsAMinisignPublicKey) {
  const auto config = builtin_updater_config();
  const auto key = parse_public_key(config.public_key);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(config.endpoints.front(), "https://updates.tovik.app/update.json");
}

// The updater against a loopback update server: a package signed with the configured key is
// installed; a flipped byte or another key's signature leaves the target untouched.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    target = dir.path() / "tovik-desktop";
    std::ofstream(target) << "old executable";
    ::chmod(target.c_str(), 0755);
  }

  Updater updater_for(const std::string& public_key) {
    return Updater(UpdaterConfig{.endpoints = {server.base() + "/missing.json", server.base() + "/update.json"},
                                 .public_key = public_key,
                                 .install_target = target,
                                 .allow_loopback_http = true});
  }

  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    server.set("/package", 200, package);
    server.set("/update.json", 200,
               R"({"version":")" + version + R"(","notes":"Fixes","packages":{")" + std::string(package_platform) +
                   R"(":{"url":")" + server.base() + R"(/package","signature":")" + signature + R"("}}})",
               "application/json");
  }

  tovik::test::TempDir dir, key_dir, other_dir;
  SigningKey key{key_dir.path()};
  SigningKey other{other_dir.path()};
  test::StaticHttpServer server;
  fs::path target;
};

TEST_F(UpdaterFlow, InstallsASignedPackage) {
  const std::string package = "new executable";
  publish("0.9.0", package, key.sign(package, test::release_comment("0.9.0")));
  Updater updater = updater_for(key.public_key());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.9.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ(server.requests("/missing.json"), 1);  // the first endpoint failed, the second decided

  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  auto downloaded = updater.download({.started = [&](auto length) { announced = length; },
                                      .chunk = [&](std::size_t n) { received += n; }});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  ASSERT_TRUE(updater.install());
  EXPECT_EQ(read_file(target), package);
  struct stat info {};
  ::stat(target.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(updater.install());  // the verified bytes were used up
}

TEST_F(UpdaterFlow, RefusesFlippedBytesAndOtherKeys) {
  const std::string package = "new executable";
  std::string flipped = package;
  flipped.back() ^= 0x20;
  const std::pair<std::string, std::string> cases[] = {
      {flipped, key.sign(package, test::release_comment("0.9.0"))},
      {package, key.sign(flipped, test::release_comment("0.9.0"))},
  };
  for (const auto& [served, signature] : cases) {
    publish("0.9.0", served, signature);
    Updater updater = updater_for(key.public_key());
    ASSERT_TRUE(updater.check());
    auto downloaded = updater.download({});
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with("update refused: ")) << downloaded.error();
    EXPECT_FALSE(updater.install());
    EXPECT_EQ(read_file(target), "old executable");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdaterFlow, NoUpdateForTheSameOrOlderVersionAndClearErrorsWhenUnreachable) {
  for (const std::string version : {"0.8.10", "0.8.9"}) {
    publish(version, "p", key.sign("p", test::release_comment(version)));
    auto found = updater_for(key.public_key()).check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found) << version;
  }
  Updater unreachable(UpdaterConfig{.endpoints = {"http://127.0.0.1:1/update.json"},
                                    .public_key = key.public_key(),
                                    .install_target = target,
                                    .allow_loopback_http = true});
  auto failed = unreachable.check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("error sending request to http://127.0.0.1:1/update.json")) << failed.error();

  Updater shipped_rules(UpdaterConfig{
      .endpoints = {server.base() + "/update.json"}, .public_key = key.public_key(), .install_target = target});
  auto refused = shipped_rules.check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not an https address"), std::string::npos) << refused.error();
}

// The signature file with its trusted comment replaced (the comment's own signature left as it was).
std::string with_comment(const std::string& encoded, const std::string& comment) {
  std::string file(encoded.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), encoded.data(), encoded.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  file.resize(length);
  const auto start = file.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
  file.replace(start, file.find('\n', start) - start, comment);
  return base64(file);
}

TEST_F(UpdaterFlow, OffersOnlyTheReleaseItsSignatureNames) {
  const std::string package = "an old signed build";
  const std::string platform(package_platform);
  const struct Case {
    std::string name;
    std::string version;  // of the manifest
    std::string signature;
    std::string refusal;  // empty: offered
  } cases[] = {
      {"its own release", "0.9.0", key.sign(package, test::release_comment("0.9.0")), ""},
      {"an old build under a new version", "9.9.9", key.sign(package, test::release_comment("0.9.0")),
       "the package is signed as version 0.9.0, not the manifest's 9.9.9"},
      {"the comment rewritten to the new version", "9.9.9",
       with_comment(key.sign(package, test::release_comment("0.9.0")), test::release_comment("9.9.9")),
       "the signature's trusted comment does not verify"},
      {"another platform's build", "0.9.0", key.sign(package, "tovik-desktop version:0.9.0 platform:other-os"),
       "the package is signed for other-os, not " + platform},
      {"no release named", "0.9.0", key.sign(package), "the signature does not name one version"},
      {"two versions named", "0.9.0", key.sign(package, "version:0.9.0 version:9.9.9 platform:" + platform),
       "the signature does not name one version"},
      {"another key", "0.9.0", other.sign(package, test::release_comment("0.9.0")),
       "the package was signed with a different key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, package, c.signature);
    Updater updater = updater_for(key.public_key());
    auto found = updater.check();
    if (c.refusal.empty()) {
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->version, c.version);
      EXPECT_TRUE(updater.download({}));
      continue;
    }
    ASSERT_FALSE(found) << "offered " << (*found ? (*found)->version : "nothing");
    EXPECT_NE(found.error().find("update refused from " + server.base() + "/update.json: " + c.refusal),
              std::string::npos)
        << found.error();
    EXPECT_FALSE(updater.download({}));
    EXPECT_EQ(read_file(target), "old executable");
  }
}

TEST_F(UpdaterFlow, AnEndpointWithAForgedOfferIsPassedOver) {
  const std::string package = "new executable";
  server.set("/package", 200, package);
  const auto manifest = [&](const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","packages":{")" + std::string(package_platform) + R"(":{"url":")" +
           server.base() + R"(/package","signature":")" + signature + R"("}}})";
  };
  server.set("/forged.json", 200, manifest("9.9.9", key.sign(package, test::release_comment("0.9.0"))));
  server.set("/update.json", 200, manifest("0.9.0", key.sign(package, test::release_comment("0.9.0"))));
  Updater updater(UpdaterConfig{.endpoints = {server.base() + "/forged.json", server.base() + "/update.json"},
                                .public_key = key.public_key(),
                                .install_target = target,
                                .allow_loopback_http = true});
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.9.0");
  ASSERT_TRUE(updater.download({}));
  ASSERT_TRUE(updater.install());
  EXPECT_EQ(read_file(target), package);
}

}  // namespace
}  // namespace tovik_app
