#include <gtest/gtest.h>

#include <cstdlib>

#include "server/base/storage.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/base/support/sample_images.hpp"

namespace tovik {
namespace {

using testing::S3TestServer;

// Storage against a real S3-compatible server on loopback, configured through the environment as
// in production.
class S3Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3TestServer::installed()) << "run `npm ci` in " << S3TestServer::node_dir();
    server_ = std::make_unique<S3TestServer>();
    ASSERT_TRUE(server_->started()) << "the loopback S3 server did not start";
    ::setenv("BUCKET_NAME", S3TestServer::bucket, 1);
    ::setenv("AWS_ENDPOINT_URL_S3", server_->endpoint().c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", S3TestServer::access_key, 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", S3TestServer::secret_key, 1);
    ::setenv("S3_PUBLIC_URL", (server_->endpoint() + "/" + S3TestServer::bucket).c_str(), 1);
    storage_ = Storage::from_env();
    ASSERT_NE(storage_, nullptr);
    reader_ = OutboundHttp::build({.timeout = std::chrono::seconds(5), .max_redirects = 0, .guarded = false}).value();
  }
  void TearDown() override {
    for (const char* name : {"BUCKET_NAME", "AWS_ENDPOINT_URL_S3", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "S3_PUBLIC_URL"})
      ::unsetenv(name);
  }

  // The line of the request log for one method and path.
  std::string logged(std::string_view method, std::string_view path) const {
    for (const auto& line : server_->request_log())
      if (line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos &&
          line.find("\"path\":\"" + std::string(path) + "\"") != std::string::npos)
        return line;
    return "";
  }

  std::unique_ptr<S3TestServer> server_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<OutboundHttp> reader_;
};

const std::string user_id = "0b6f3c1e-7a2d-4e59-8c14-3f9a2b7d6e01";
const std::string attachment_id = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";

std::string every_byte() {
  std::string bytes;
  for (int round = 0; round < 64; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST_F(S3Storage, ImagesArePublicReadAndReadBackFromTheirUrl) {
  const std::string png = testing::sample_image(testing::ImageFormat::png);
  const std::string key = image_key(Storage::ImageKind::avatar, user_id, 1700000000);
  const auto url = storage_->upload_image(key, png, "image/png");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, storage_->public_url() + "/" + key);
  EXPECT_EQ(storage_->key_from_url(*url), key);

  const auto fetched = reader_->get(*url);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, png);
  EXPECT_EQ(*fetched->header("content-type"), "image/png");
  // The stand-in refuses, as the real service does, a read that names the object's encryption.
  OutboundRequest naming_encryption;
  naming_encryption.url = *url;
  naming_encryption.headers = {{"x-amz-server-side-encryption", "AES256"}};
  EXPECT_EQ(reader_->send(naming_encryption)->status, 400);

  const std::string put = logged("PUT", "/media/" + key);
  EXPECT_NE(put.find("\"acl\":\"public-read\""), std::string::npos) << put;
  EXPECT_NE(put.find("\"sse\":\"AES256\""), std::string::npos) << put;
  EXPECT_NE(put.find("\"authorization\":\"AWS4-HMAC-SHA256\""), std::string::npos) << put;

  ASSERT_TRUE(storage_->delete_image(key));
  EXPECT_EQ(reader_->get(*url)->status, 404);
}

TEST_F(S3Storage, AttachmentsArePrivateAndReadBackByteForByte) {
  const std::string bytes = every_byte();
  ASSERT_TRUE(storage_->upload_attachment(attachment_id, bytes, "application/octet-stream"));
  auto opened = storage_->open_attachment(attachment_id);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ((*opened)->size(), bytes.size());
  EXPECT_EQ(read_all(**opened).value(), bytes);

  const std::string put = logged("PUT", "/media/attachments/" + attachment_id);
  EXPECT_NE(put.find("\"acl\":null"), std::string::npos) << put;
  EXPECT_NE(put.find("\"sse\":\"AES256\""), std::string::npos) << put;
  EXPECT_NE(put.find("\"content_type\":\"application/octet-stream\""), std::string::npos) << put;

  ASSERT_TRUE(storage_->delete_attachment(attachment_id));
  const auto gone = storage_->open_attachment(attachment_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, OpenFailure::Kind::missing) << "the store said so";
  EXPECT_TRUE(gone.error().text.starts_with("S3 attachment download failed:")) << gone.error().text;

  // How an object is written travels with the put alone: the store refuses a read that names it.
  for (const char* method : {"HEAD", "GET", "DELETE"}) {
    const std::string line = logged(method, "/media/attachments/" + attachment_id);
    ASSERT_FALSE(line.empty()) << method;
    EXPECT_NE(line.find("\"sse\":null"), std::string::npos) << line;
    EXPECT_NE(line.find("\"acl\":null"), std::string::npos) << line;
  }
}

// An object larger than one piece is read in ranges as it is given, one piece held at a time; the
// empty object needs no range at all.
TEST_F(S3Storage, LargeAttachmentsAreReadInRanges) {
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < 2 * Storage::object_piece_bytes + 12345; ++i) bytes += every_byte();
  ASSERT_TRUE(storage_->upload_attachment(attachment_id, bytes, "application/octet-stream"));
  auto opened = storage_->open_attachment(attachment_id);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ((*opened)->size(), bytes.size());
  EXPECT_EQ(read_all(**opened).value(), bytes);
  std::size_t gets = 0;
  for (const auto& line : server_->request_log())
    gets += line.find("\"method\":\"GET\"") != std::string::npos && line.find(attachment_id) != std::string::npos &&
            line.find("\"status\":206") != std::string::npos;
  EXPECT_EQ(gets, 3u);

  const std::string empty_id = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(storage_->upload_attachment(empty_id, "", "application/octet-stream"));
  auto empty = storage_->open_attachment(empty_id);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(read_all(**empty).value(), "");
}

TEST_F(S3Storage, StoreFailuresCarryTheirFixedPhrase) {
  ::setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9", 1);
  const auto unreachable = Storage::from_env();
  ASSERT_NE(unreachable, nullptr);
  const auto upload = unreachable->upload_image(image_key(Storage::ImageKind::avatar, user_id, 1), "x", "image/png");
  ASSERT_FALSE(upload);
  EXPECT_TRUE(upload.error().starts_with("S3 upload failed: ")) << upload.error();
  EXPECT_TRUE(unreachable->upload_attachment(attachment_id, "x", "text/plain").error().starts_with(
      "S3 attachment upload failed: "));
  EXPECT_TRUE(unreachable->delete_attachment(attachment_id).error().starts_with("S3 attachment delete failed: "));
  EXPECT_TRUE(unreachable->delete_image(icon_key(user_id)).error().starts_with("S3 delete failed: "));
}

}  // namespace
}  // namespace tovik
