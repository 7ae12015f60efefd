#include "server/base/storage.hpp"

#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <filesystem>

#include "tests/base/support/sample_images.hpp"

namespace tovik {
namespace {

using testing::ImageFormat;
using testing::sample_image;

TEST(Base64, DecodesCanonicalInputAndNamesEachFault) {
  const std::pair<std::string, std::string> accepted[] = {{"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"},
                                                          {"QUJDRA==", "ABCD"}, {"+/8=", "\xFB\xFF"}};
  for (const auto& [text, bytes] : accepted) EXPECT_EQ(crypto::base64_decode(text).value_or("<error>"), bytes) << text;

  const std::pair<std::string, std::string> refused[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUF=", "Invalid last symbol 70, offset 2."},
      {"QUJ\n", "Invalid symbol 10, offset 3."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QQ-_", "Invalid symbol 45, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"QUJDQ===", "Invalid symbol 61, offset 5."},
  };
  for (const auto& [text, error] : refused) {
    const auto result = crypto::base64_decode(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

TEST(Base64, EncodingRoundTrips) {
  for (const std::string& bytes : {std::string(), std::string("A"), std::string("AB"), std::string("ABC"),
                                  std::string("\x00\xFF\x10\x80", 4)}) {
    EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)).value(), bytes);
  }
  EXPECT_EQ(crypto::base64_encode("AB"), "QUI=");
}

TEST(DataUrl, HeaderRules) {
  const std::pair<std::string, std::string> refused[] = {
      {"image/png;base64,QQ==", "Not a data URL"},
      {"data:image/png;base64", "Invalid data URL: no comma separator"},
      {"data:image/png;BASE64,QQ==", "Invalid data URL: not base64-encoded"},
      {"data:image/png,QQ==", "Invalid data URL: not base64-encoded"},
      {"data:image/png;name=a,b;base64,QQ==", "Invalid data URL: not base64-encoded"},
      {"data:image/png;base64,QQ\n==", "Base64 decode failed: Invalid symbol 10, offset 2."},
  };
  for (const auto& [url, error] : refused) {
    const auto result = decode_data_url(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), error) << url;
  }
  const auto plain = decode_data_url("data:text/plain;charset=utf-8;base64,QUI=");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "AB");
  EXPECT_EQ(plain->media_type, "text/plain;charset=utf-8");
  EXPECT_EQ(decode_data_url("data:;base64,").value().media_type, "");
  // Browsers read the scheme in any letter case, so such a text is checked like any other data URL
  // rather than let through as an address.
  EXPECT_EQ(decode_data_url("DATA:image/png;base64,QQ==").value().bytes, "A");
}

TEST(PublicImage, TypeComesFromTheBytes) {
  const std::pair<ImageFormat, std::string> formats[] = {{ImageFormat::png, "image/png"},
                                                         {ImageFormat::gif, "image/gif"},
                                                         {ImageFormat::jpeg, "image/jpeg"},
                                                         {ImageFormat::webp, "image/webp"}};
  for (const auto& [format, type] : formats) {
    const std::string bytes = sample_image(format);
    ASSERT_FALSE(bytes.empty()) << type;
    // The declared type is ignored: a GIF declared as PNG is a GIF.
    const auto image = decode_public_image_data_url("data:image/png;base64," + crypto::base64_encode(bytes));
    ASSERT_TRUE(image) << type << ": " << image.error();
    EXPECT_EQ(image->content_type, type);
    EXPECT_EQ(image->bytes, bytes);
    EXPECT_EQ(image->to_data_url(), "data:" + type + ";base64," + crypto::base64_encode(bytes));
  }
  EXPECT_TRUE(decode_public_image_data_url(";base64," + crypto::base64_encode(sample_image(ImageFormat::png))).error() ==
              "Not a data URL");
  EXPECT_TRUE(decode_public_image_data_url("data:;base64," + crypto::base64_encode(sample_image(ImageFormat::png))));
}

TEST(PublicImage, RefusesWhatIsNotOneOfTheFourImageTypes) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"></svg>";
  for (const std::string& bytes : {std::string(), svg, std::string("just some text"), std::string("%PDF-1.4\n")}) {
    const auto result = decode_public_image_data_url("data:image/png;base64," + crypto::base64_encode(bytes));
    ASSERT_FALSE(result) << bytes;
    EXPECT_EQ(result.error(), "Unsupported image type");
  }
}

s3::Bucket unreachable_bucket() {
  return s3::Bucket::create("bucket", "auto", "http://127.0.0.1:9", {"id", "secret"}, OutboundHttp::build().value())
      .value();
}

Storage storage_under(std::string public_url) {
  return Storage(std::move(public_url), unreachable_bucket(), unreachable_bucket());
}

TEST(StorageKeys, KeyFromUrlIsTheExactInverseOfTheUploadUrl) {
  const Storage storage = storage_under("https://cdn.example.com/media");
  EXPECT_EQ(storage.key_from_url("https://cdn.example.com/media/avatars/u_1.jpg"), "avatars/u_1.jpg");
  EXPECT_EQ(storage.key_from_url("https://cdn.example.com/media/"), "");
  for (const char* url : {"https://cdn.example.com/media", "https://cdn.example.com/mediax/avatars/u.jpg",
                          "https://CDN.example.com/media/avatars/u.jpg", "https://other.example.com/media/a.jpg",
                          "data:image/png;base64,QQ=="}) {
    EXPECT_FALSE(storage.key_from_url(url)) << url;
  }

  // A base configured with trailing slashes names the same addresses.
  for (const char* base : {"https://cdn.example.com/media/", "https://cdn.example.com/media//"}) {
    const Storage slashed = storage_under(base);
    EXPECT_EQ(slashed.public_url(), "https://cdn.example.com/media") << base;
    EXPECT_EQ(slashed.key_from_url("https://cdn.example.com/media/avatars/u_1.jpg"), "avatars/u_1.jpg") << base;
  }
}

TEST(StorageKeys, ReplacementDeletesOnlyKeysIssuedForTheOwner) {
  const Storage storage = storage_under("https://cdn.example.com");
  const std::string user = "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f6a4b10";
  const std::string base = "https://cdn.example.com/";
  using Kind = Storage::ImageKind;
  const std::string avatar = image_key(Kind::avatar, user, 1700000000);
  const std::string header = image_key(Kind::header, user, 5);
  const std::string icon = image_key(Kind::icon, user, 5);
  // Names of this version, and those of earlier ones.
  const std::pair<std::string, Kind> issued[] = {
      {avatar, Kind::avatar},
      {"avatars/" + user + "_1700000000.jpg", Kind::avatar},
      {migrated_avatar_key(user), Kind::avatar},
      {header, Kind::header},
      {"headers/" + user + "_5.jpg", Kind::header},
      {icon, Kind::icon},
      {icon_key(user), Kind::icon},
  };
  for (const auto& [key, kind] : issued) EXPECT_EQ(storage.replaceable_image_key(base + key, kind, user), key) << key;

  const std::string refused[] = {
      base + image_key(Kind::avatar, "someone-else", 1700000000),
      base + "attachments/" + user,
      base + "avatars/" + user + "_12ab.jpg",
      base + "avatars/" + user + "_.jpg",
      base + "avatars/" + user + "_1-0123456789abcde.jpg",    // 15 hex digits
      base + "avatars/" + user + "_1-0123456789ABCDEF.jpg",   // upper case
      base + "avatars/" + user + "_1.jpg/../../attachments/x.jpg",
      base + header,
      base + icon_key(user),
      "https://elsewhere.example.com/" + avatar,
      "data:image/png;base64,QQ==",
  };
  for (const auto& url : refused) EXPECT_FALSE(storage.replaceable_image_key(url, Kind::avatar, user)) << url;
  EXPECT_FALSE(storage.replaceable_image_key(base + "avatars/" + user + "9_1.jpg", Kind::avatar, user));
  EXPECT_FALSE(storage.replaceable_image_key(base + avatar, Kind::header, user));
}

TEST(StorageKeys, EveryImageGetsANameNoEarlierOneHad) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(image_key(Storage::ImageKind::avatar, "u1", 1700000000));
  EXPECT_EQ(names.size(), 1000u) << "a thousand changes within one second";
  const std::string one = *names.begin();
  EXPECT_TRUE(one.starts_with("avatars/u1_1700000000-")) << one;
  EXPECT_TRUE(one.ends_with(".jpg")) << one;
}

TEST(StorageKeys, DeleteImageRefusesKeysOutsideTheImageFolders) {
  const Storage storage = storage_under("https://cdn.example.com");
  const auto result = storage.delete_image("attachments/6f1c2a9e-0b7d-4c3e-9a51-2d8e7f6a4b10");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("S3 delete failed: not an image key")) << result.error();
}

class UploadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tovik-uploads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(UploadsFolder, RefusesIdsNotInTheServerForm) {
  for (const char* id : {"", "x", "../../etc/passwd", "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f6a4b1", "6f1c2a9e/0b7d-4c3e-9a51-2d8e7f6a4b10",
                         "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f6a4b10/", "..........................(36 chars).."}) {
    EXPECT_FALSE(uploads::file_path(dir_.string(), id)) << id;
    EXPECT_FALSE(uploads::write_file(dir_.string(), id, "x")) << id;
    EXPECT_FALSE(uploads::open_file(dir_.string(), id)) << id;
    EXPECT_FALSE(uploads::remove_file(dir_.string(), id)) << id;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(UploadsFolder, FilesRoundTripByteForByte) {
  const std::string id = "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f6a4b10";
  const std::string bytes("\x00\x01binary\xFF\r\n", 11);
  ASSERT_TRUE(uploads::write_file(dir_.string(), id, bytes));
  EXPECT_EQ(uploads::file_path(dir_.string(), id).value(), dir_ / id);
  auto file = uploads::open_file(dir_.string(), id);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->size(), bytes.size());
  EXPECT_EQ(read_all(**file).value(), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  ASSERT_TRUE(uploads::remove_file(dir_.string(), id));
  EXPECT_FALSE(uploads::open_file(dir_.string(), id));
  EXPECT_TRUE(uploads::remove_file(dir_.string(), id));
}

TEST(SignatureV4, MatchesPublishedExamples) {
  const s3::Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const std::string empty_hash = s3::sha256_hex("");
  EXPECT_EQ(empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const s3::SigningRequest get{"GET", "/test.txt", "",
                               {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                                {"x-amz-content-sha256", empty_hash}, {"x-amz-date", "20130524T000000Z"}},
                               empty_hash, "us-east-1", "s3", "20130524T000000Z"};
  EXPECT_EQ(s3::sign_v4(get, credentials),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  EXPECT_EQ(s3::encode_key("avatars/a b$c.jpg"), "avatars/a%20b%24c.jpg");
}

// Storage::from_env reads only the environment; each case starts from none of its variables.
class StorageFromEnv : public ::testing::Test {
 protected:
  static constexpr const char* variables[] = {"BUCKET_NAME", "S3_BUCKET", "AWS_ENDPOINT_URL_S3", "S3_ENDPOINT",
                                              "AWS_REGION", "S3_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                              "S3_PUBLIC_URL"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : variables) ::unsetenv(name);
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  static void set_keys() {
    set("AWS_ACCESS_KEY_ID", "id");
    set("AWS_SECRET_ACCESS_KEY", "secret");
  }
};

TEST_F(StorageFromEnv, IncompleteSettingsLeaveStorageAbsent) {
  EXPECT_EQ(Storage::from_env(), nullptr);
  set("BUCKET_NAME", "media");
  set_keys();
  EXPECT_EQ(Storage::from_env(), nullptr);  // no endpoint
  set("S3_ENDPOINT", "http://127.0.0.1:9");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(Storage::from_env(), nullptr);  // no credentials
  set_keys();
  set("S3_ENDPOINT", "ftp://127.0.0.1:9");
  EXPECT_EQ(Storage::from_env(), nullptr);  // unusable endpoint
}

TEST_F(StorageFromEnv, FallbackVariablesAndDefaultPublicUrl) {
  set("S3_BUCKET", "media");
  set("S3_ENDPOINT", "http://127.0.0.1:9");
  set_keys();
  const auto storage = Storage::from_env();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->public_url(), "https://media.fly.storage.tigris.dev");

  set("BUCKET_NAME", "");
  set("S3_PUBLIC_URL", "https://cdn.example.com/m/");
  const auto configured = Storage::from_env();
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->public_url(), "https://cdn.example.com/m");
}

}  // namespace
}  // namespace tovik
