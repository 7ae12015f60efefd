#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <regex>
#include <string>

#include "server/base/secret_codes.hpp"
#include "tests/base/support/loopback_http_server.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::S3TestServer;
using testing::ScriptedResponse;

constexpr std::string_view s3_line = "S3 storage configured — avatars/icons will be uploaded to object storage";

TEST(ServicesStartup, ObjectStorageLineOnlyWhenConfigured) {
  // A missing S3 package fails the test with a hint instead of skipping it.
  ASSERT_TRUE(S3TestServer::installed()) << "run `npm ci` in " << S3TestServer::node_dir();
  S3TestServer s3;
  ASSERT_TRUE(s3.started());
  TestServer with_bucket({{"BUCKET_NAME", S3TestServer::bucket},
                          {"AWS_ENDPOINT_URL_S3", s3.endpoint()},
                          {"AWS_ACCESS_KEY_ID", S3TestServer::access_key},
                          {"AWS_SECRET_ACCESS_KEY", S3TestServer::secret_key}});
  EXPECT_NE(with_bucket.output().find(s3_line), std::string::npos) << with_bucket.output();

  // An endpoint without a bucket name does not count as configured storage.
  TestServer without_bucket({{"AWS_ENDPOINT_URL_S3", s3.endpoint()}});
  EXPECT_EQ(without_bucket.output().find(s3_line), std::string::npos) << without_bucket.output();
}

// The stored form of the newest verification code, read straight from the database file.
std::string stored_code(const TestServer& server) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(server.database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The code that expires last is taken as the newest. If there is no row or the read fails, the
    // function returns an empty string, and the caller's length check then fails.
    sqlite3_prepare_v2(db, "SELECT code FROM email_verification_codes ORDER BY expires_at DESC LIMIT 1", -1,
                       &statement, nullptr);
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

HttpResponse register_account(const TestServer& server, std::string_view name) {
  return server.post_json("/api/v1/auth/register",
                          R"({"username":")" + std::string(name) + R"(","password":"correct-horse-battery-9","email":")" +
                              std::string(name) + R"(@example.com"})");
}

// Waits until the server has written `text` (the mail goes out while registration answers).
bool output_shows(const TestServer& server, std::string_view text) {
  // Looks before it sleeps, so text already there costs no wait; it gives up after 50 rounds of
  // 100 ms, about 5 seconds.
  for (int i = 0; i < 50; ++i) {
    if (server.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ServicesStartup, VerificationMailCarriesTheCodeAndOnlyItsKeyedHashIsStored) {
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, "{}"}; });
  TestServer server({{"RESEND_API_KEY", "re_key"}, {"RESEND_API_URL", api.base_url()}});
  ASSERT_EQ(register_account(server, "mailtest").status, 201) << server.output();
  ASSERT_EQ(api.request_count(), 1u) << server.output();
  const auto mail = boost::json::parse(api.requests()[0].body).as_object();
  EXPECT_EQ(mail.at("to").as_array().at(0).as_string(), "mailtest@example.com");
  std::smatch match;
  const std::string text(mail.at("text").as_string());
  // The full stop directly after the six digits makes a longer code fail to match.
  ASSERT_TRUE(std::regex_search(text, match, std::regex("code is: (\\d{6})\\.")));
  const std::string code = match[1];

  const std::string stored = stored_code(server);
  EXPECT_EQ(stored.size(), 64u);
  // The code must not be readable in the stored form, while verify_code accepts the pair with the
  // server's JWT secret, which shows that this secret is the key of the hash.
  EXPECT_EQ(stored.find(code), std::string::npos);
  EXPECT_TRUE(secret_codes::verify_code(TestServer::jwt_secret, code, stored));
}

TEST(ServicesStartup, EmailApiErrorIsReportedWithStatusReasonAndBody) {
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{422, "Unprocessable Entity", {}, "bad"}; });
  TestServer server({{"RESEND_API_KEY", "re_key"}, {"RESEND_API_URL", api.base_url()}});
  // The account is created even though the mail API refuses: a failed mail shows only in the
  // server's output.
  ASSERT_EQ(register_account(server, "mailfail").status, 201) << server.output();
  EXPECT_TRUE(output_shows(server, "Resend API error (422 Unprocessable Entity): bad")) << server.output();
}

// Counts without overlap, since the search goes on behind each match: "aa" occurs twice in "aaaa".
// The part must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(ServicesStartup, AnUnreachableMailApiIsOneLinePerMailNamingWhereItWasSent) {
  std::string endpoint;
  {
    // Gives up its port at the end of the block, so the server later finds nobody listening at
    // that address.
    LoopbackHttpServer gone([](const RecordedRequest&) { return ScriptedResponse{}; });
    endpoint = gone.base_url();
  }
  // The trailing slash is added for the server only; endpoint itself stays without it because the
  // port is cut from its end below.
  TestServer server({{"RESEND_API_KEY", "re_key"}, {"RESEND_API_URL", endpoint + "/"}});
  ASSERT_EQ(register_account(server, "unreached").status, 201) << server.output();
  const std::string line = "Failed to send verification email to unreached@example.com: Failed to send email: ";
  // Waits for the line before counting, as a count taken too early could miss it.
  ASSERT_TRUE(output_shows(server, line)) << server.output();
  EXPECT_EQ(occurrences(server.output(), "Failed to send verification email"), 1u) << server.output();
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  EXPECT_NE(server.output().find("port " + port), std::string::npos) << server.output();
}

TEST(ServicesStartup, StartUpNamesWhatIsSwitchedOffOnce) {
  // Started without any extra settings, so each of the three services has to be reported as
  // missing, and just once.
  TestServer bare;
  const std::string out = bare.output();
  for (const std::string_view gap : {"Mail is not configured: RESEND_API_KEY is not set",
                                     "Voice is not configured: LIVEKIT_URL, LIVEKIT_API_KEY and LIVEKIT_API_SECRET",
                                     "Object storage is not configured: uploads are kept in "}) {
    EXPECT_EQ(occurrences(out, gap), 1u) << gap << "\n" << out;
  }

  // No voice server runs in this test. Setting all three LiveKit values is enough to silence the
  // notice; storage stays unconfigured here and is not checked.
  LoopbackHttpServer api([](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, "{}"}; });
  TestServer configured({{"RESEND_API_KEY", "re_key"},
                         {"RESEND_API_URL", api.base_url()},
                         {"LIVEKIT_URL", "ws://127.0.0.1:9"},
                         {"LIVEKIT_API_KEY", "k"},
                         {"LIVEKIT_API_SECRET", "s"}});
  EXPECT_EQ(configured.output().find("Mail is not configured"), std::string::npos) << configured.output();
  EXPECT_EQ(configured.output().find("Voice is not configured"), std::string::npos) << configured.output();
}

}  // namespace
}  // namespace tovik::test
