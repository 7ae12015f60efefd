#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <random>

#include "tests/base/support/loopback_http_server.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/support/multipart_body.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using tovik::testing::LoopbackHttpServer;
using tovik::testing::MultipartBody;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// A signed-up user with a server of their own, and its "general" channel.
struct Member {
  RegisteredUser user;
  std::string channel_id;
};

Member member_with_channel(const TestServer& server) {
  Member member{register_user(server, "uploader"), {}};
  const auto created = server.post_json("/api/v1/servers", R"({"name":"Files"})", member.user.auth());
  EXPECT_EQ(created.status, 201) << created.body;
  const std::string server_id(boost::json::parse(created.body).at("id").as_string());
  const auto channels = server.get("/api/v1/servers/" + server_id + "/channels", member.user.auth());
  const auto list = boost::json::parse(channels.body);
  for (const auto& channel : list.as_array())
    if (channel.at("name") == "general") member.channel_id = std::string(channel.at("id").as_string());
  EXPECT_FALSE(member.channel_id.empty()) << channels.body;
  return member;
}

HttpResponse upload(const TestServer& server, const Member& member, const MultipartBody& form) {
  auto headers = member.user.auth();
  headers.emplace_back("content-type", form.content_type());
  return server.request("POST", "/api/v1/channels/" + member.channel_id + "/upload", form.finish(), headers);
}

// Uploads a file, downloads it again and gives the attachment id.
std::string round_trip(const TestServer& server, const Member& member, const std::string& bytes) {
  MultipartBody form;
  form.field("mime_type", "image/png").field("width", "640").field("height", "480").file("file", "photo.png", bytes, "image/png");
  const auto uploaded = upload(server, member, form);
  EXPECT_EQ(uploaded.status, 201) << uploaded.body.substr(0, 200);
  if (uploaded.status != 201) return {};
  const auto message = boost::json::parse(uploaded.body);
  const auto& attachment = message.at("attachments").at(0);
  EXPECT_EQ(attachment.at("width").as_int64(), 640);
  EXPECT_EQ(attachment.at("height").as_int64(), 480);
  const std::string id(attachment.at("id").as_string());

  const auto downloaded = server.get("/api/v1/attachments/" + id, member.user.auth());
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_TRUE(downloaded.body == bytes) << "the bytes come back unchanged";
  EXPECT_EQ(downloaded.header("content-type"), "image/png");
  EXPECT_EQ(downloaded.header("content-disposition"), "inline; filename=\"photo.png\"");
  EXPECT_EQ(downloaded.header("content-security-policy"), "sandbox");
  EXPECT_EQ(downloaded.header("x-content-type-options"), "nosniff");

  const auto stranger = register_user(server, "stranger");
  EXPECT_EQ(server.get("/api/v1/attachments/" + id, stranger.auth()).status, 403);
  return id;
}

TEST(FilesFlow, UploadsGoToTheFolderAndComeBackByteForByte) {
  TestServer server;
  const auto member = member_with_channel(server);
  const std::string id = round_trip(server, member, random_bytes(3 * 1024 * 1024 + 17));
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "uploads" / id));
}

TEST(FilesFlow, UploadsGoToObjectStorageWhenConfigured) {
  ASSERT_TRUE(tovik::testing::S3TestServer::installed()) << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
  tovik::testing::S3TestServer s3;
  ASSERT_TRUE(s3.started());
  TestServer server({{"BUCKET_NAME", tovik::testing::S3TestServer::bucket},
                     {"AWS_ENDPOINT_URL_S3", s3.endpoint()},
                     {"AWS_ACCESS_KEY_ID", tovik::testing::S3TestServer::access_key},
                     {"AWS_SECRET_ACCESS_KEY", tovik::testing::S3TestServer::secret_key},
                     {"S3_PUBLIC_URL", s3.endpoint() + "/" + tovik::testing::S3TestServer::bucket}});
  const auto member = member_with_channel(server);
  const std::string id = round_trip(server, member, random_bytes(2 * 1024 * 1024));
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "uploads" / id));
  bool stored = false;
  for (const auto& line : s3.request_log()) stored = stored || line.find("/attachments/" + id) != std::string::npos;
  EXPECT_TRUE(stored);
}

TEST(FilesFlow, BodiesPastTheLimitAreRefusedAndStoreNothing) {
  TestServer server;
  const auto member = member_with_channel(server);
  MultipartBody form;
  form.file("file", "huge.bin", std::string(26214400, 'x'));
  const auto refused = upload(server, member, form);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Failed to read file"})");
  EXPECT_TRUE(std::filesystem::is_empty(server.dir() / "uploads"));
}

TEST(FilesFlow, LinkPreviewsReachStandInsOnlyByName) {
  std::atomic<std::uint16_t> port{0};
  LoopbackHttpServer site([&](const RecordedRequest& request) {
    if (request.target == "/to-loopback")
      return ScriptedResponse{302, "Found", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/page"}}, ""};
    return ScriptedResponse{200, "OK", {{"Content-Type", "text/html"}},
                            R"(<meta property="og:title" content="Stand-in page"><title>t</title>)"};
  });
  port = site.port();
  TestServer server({{"TOVIK_TEST_HOST_REDIRECT", site.redirect_entry("pages.test")}});
  const auto user = register_user(server, "reader");
  const auto preview = [&](const std::string& url) {
    return server.post_json("/api/v1/link-preview", R"({"url":")" + url + R"("})", user.auth()).body;
  };
  EXPECT_NE(preview("http://pages.test/page").find(R"("title":"Stand-in page")"), std::string::npos);
  EXPECT_EQ(preview("http://pages.test/to-loopback"), "null");
  EXPECT_EQ(preview(site.base_url() + "/page"), "null");
  EXPECT_EQ(site.request_count(), 2u) << "the private hop and the literal never reached the stand-in";
}

}  // namespace
}  // namespace tovik::test
