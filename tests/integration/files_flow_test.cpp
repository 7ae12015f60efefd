/*
 * Runs real server processes and checks over HTTP what becomes of the files sent to them: where
 * they are stored, how they come back, which bodies are refused and what is left after a SIGKILL.
 * The file tests get a user and channel from member_with_channel, and round_trip uploads,
 * downloads and compares in one go. Raw sockets replace the HTTP client where a test must set the
 * pace of sending or reading. The restart tests follow a fixed order: kill the process, start a
 * second server on the same database and folder, wait for its sweep to appear in its output, and
 * only then look at what remains.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/base/support/loopback_http_server.hpp"
#include "server/base/crypto.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/s3_client.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/base/support/sample_images.hpp"
#include "tests/support/multipart_body.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using tovik::testing::LoopbackHttpServer;
using tovik::testing::MultipartBody;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

// The seed is fixed, so every call yields the same stream: two calls of one size give equal bytes,
// and a shorter result is the start of a longer one. Callers that must tell their files apart
// overwrite the first bytes themselves.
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

// Failures are reported with EXPECT because gtest's ASSERT macros return without a value and so
// only fit void functions. The helper therefore runs on after a failed check, and a reply that
// isn't JSON makes parse throw.
Member member_with_channel(const TestServer& server) {
  Member member{register_user(server, "uploader"), {}};
  const auto created = server.post_json("/api/v1/servers", R"({"name":"Files"})", member.user.auth());
  EXPECT_EQ(created.status, 201) << created.body;
  const std::string server_id(boost::json::parse(created.body).at("id").as_string());
  const auto channels = server.get("/api/v1/servers/" + server_id + "/channels", member.user.auth());
  // The parsed value needs a name of its own: the loop walks an array inside it, and a temporary
  // could be gone before the first pass.
  const auto list = boost::json::parse(channels.body);
  for (const auto& channel : list.as_array())
    if (channel.at("name") == "general") member.channel_id = std::string(channel.at("id").as_string());
  EXPECT_FALSE(member.channel_id.empty()) << channels.body;
  return member;
}

// The header and the body must come from the same form, since a multipart content type names the
// boundary that separates the parts of that very body. The status is left unchecked, so callers
// can also use this for uploads they expect to fail.
HttpResponse upload(const TestServer& server, const Member& member, const MultipartBody& form) {
  auto headers = member.user.auth();
  headers.emplace_back("content-type", form.content_type());
  return server.request("POST", "/api/v1/channels/" + member.channel_id + "/upload", form.finish(), headers);
}

// Uploads a file, downloads it again and gives the attachment id.
std::string round_trip(const TestServer& server, const Member& member, const std::string& bytes) {
  MultipartBody form;
  // The bytes are random and no real PNG, so the 640 and 480 checked below can only stem from
  // these form fields. They travel as text and come back as JSON integers.
  form.field("mime_type", "image/png").field("width", "640").field("height", "480").file("file", "photo.png", bytes, "image/png");
  const auto uploaded = upload(server, member, form);
  EXPECT_EQ(uploaded.status, 201) << uploaded.body.substr(0, 200);
  // EXPECT doesn't stop the function, so this return keeps the code below from looking for an
  // attachment in an error body. The caller then gets an empty id.
  if (uploaded.status != 201) return {};
  const auto message = boost::json::parse(uploaded.body);
  const auto& attachment = message.at("attachments").at(0);
  EXPECT_EQ(attachment.at("width").as_int64(), 640);
  EXPECT_EQ(attachment.at("height").as_int64(), 480);
  const std::string id(attachment.at("id").as_string());

  const auto downloaded = server.get("/api/v1/attachments/" + id, member.user.auth());
  EXPECT_EQ(downloaded.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both bodies,
  // which run to megabytes.
  EXPECT_TRUE(downloaded.body == bytes) << "the bytes come back unchanged";
  EXPECT_EQ(downloaded.header("content-type"), "image/png");
  EXPECT_EQ(downloaded.header("content-disposition"), "inline; filename=\"photo.png\"");
  // The file is served inline, so a browser may open it in place. The sandbox policy keeps scripts
  // in it from running and nosniff holds the browser to the declared type.
  EXPECT_EQ(downloaded.header("content-security-policy"), "sandbox");
  EXPECT_EQ(downloaded.header("x-content-type-options"), "nosniff");

  // This user is signed in but never joined the member's server, so the 403 comes from the lack of
  // access to the channel and not from a missing login.
  const auto stranger = register_user(server, "stranger");
  EXPECT_EQ(server.get("/api/v1/attachments/" + id, stranger.auth()).status, 403);
  return id;
}

TEST(FilesFlow, UploadsGoToTheFolderAndComeBackByteForByte) {
  TestServer server;
  const auto member = member_with_channel(server);
  // 3 MiB and 17 bytes make 3145745, an odd size, so code that copies in even-sized blocks has to
  // get a short last block right as well.
  const std::string id = round_trip(server, member, random_bytes(3 * 1024 * 1024 + 17));
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "uploads" / id));
}

TEST(FilesFlow, UploadsGoToObjectStorageWhenConfigured) {
  ASSERT_TRUE(tovik::testing::S3TestServer::installed()) << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
  // Declared before the server, so it is destroyed after it and the store stays up for as long as
  // the server may call it.
  tovik::testing::S3TestServer s3;
  ASSERT_TRUE(s3.started());
  TestServer server({{"BUCKET_NAME", tovik::testing::S3TestServer::bucket},
                     {"AWS_ENDPOINT_URL_S3", s3.endpoint()},
                     {"AWS_ACCESS_KEY_ID", tovik::testing::S3TestServer::access_key},
                     {"AWS_SECRET_ACCESS_KEY", tovik::testing::S3TestServer::secret_key},
                     {"S3_PUBLIC_URL", s3.endpoint() + "/" + tovik::testing::S3TestServer::bucket}});
  const auto member = member_with_channel(server);
  const std::string id = round_trip(server, member, random_bytes(2 * 1024 * 1024));
  // A successful round trip doesn't tell where the bytes were kept. The missing local file and the
  // store's request log together do: some request must have named the key that ends in this id.
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "uploads" / id));
  bool stored = false;
  for (const auto& line : s3.request_log()) stored = stored || line.find("/attachments/" + id) != std::string::npos;
  EXPECT_TRUE(stored);
}

// The variables of a deployment on the stand-in's bucket.
EnvList bucket_settings(const tovik::testing::S3TestServer& s3) {
  using tovik::testing::S3TestServer;
  // Unlike in the test above, S3_PUBLIC_URL ends in a slash here. The avatar check in the
  // two-deployment test expects exactly one slash between bucket and key, so the server has to
  // cope with this form too.
  return {{"BUCKET_NAME", S3TestServer::bucket},
          {"AWS_ENDPOINT_URL_S3", s3.endpoint()},
          {"AWS_ACCESS_KEY_ID", S3TestServer::access_key},
          {"AWS_SECRET_ACCESS_KEY", S3TestServer::secret_key},
          {"S3_PUBLIC_URL", s3.endpoint() + "/" + S3TestServer::bucket + "/"}};
}

// A handle on the stand-in's bucket, as another writer than the servers.
s3::Bucket bucket_on(const tovik::testing::S3TestServer& s3) {
  using tovik::testing::S3TestServer;
  auto http = OutboundHttp::build({.timeout = std::chrono::seconds(5), .max_redirects = 0, .guarded = false}).value();
  return s3::Bucket::create(S3TestServer::bucket, "auto", s3.endpoint(), {S3TestServer::access_key, S3TestServer::secret_key},
                            std::move(http))
      .value();
}

// What one deployment's user stored: an attachment and an avatar.
struct Stored {
  Member member;
  std::string attachment_id;
  std::string bytes;
  std::string avatar;  // its public address
};

// Puts the seed over the start of the bytes without changing their length. Both deployments would
// otherwise upload identical files, as random_bytes repeats itself, and a mix-up between them
// would pass unnoticed. If the avatar change fails, `avatar` stays empty and the caller has to
// check for that.
Stored store_through(const TestServer& server, std::string_view seed) {
  Stored stored{member_with_channel(server), {}, random_bytes(300 * 1024), {}};
  stored.bytes.replace(0, seed.size(), seed);
  stored.attachment_id = round_trip(server, stored.member, stored.bytes);
  const std::string png = tovik::testing::sample_image(tovik::testing::ImageFormat::png);
  auto headers = stored.member.user.auth();
  headers.emplace_back("content-type", "application/json");
  const auto changed = server.request("PATCH", "/api/v1/auth/me",
                                      R"({"avatar":"data:image/png;base64,)" + crypto::base64_encode(png) + R"("})",
                                      headers);
  EXPECT_EQ(changed.status, 200) << changed.body;
  if (changed.status == 200) stored.avatar = std::string(boost::json::parse(changed.body).at("avatar").as_string());
  return stored;
}

// A key the deployment noted and wrote whose row never came, as a crash between the two leaves it.
void leave_orphan(const tovik::testing::S3TestServer& s3, const TestServer& server, const std::string& key) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(server.database_path().c_str(), &db), SQLITE_OK);
  // The server is still running on this database, so the insert may meet its lock; SQLite then
  // retries for up to 5 seconds instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "INSERT INTO written_objects (key, written_at) VALUES ('" + key + "', 0)";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  // Written through a separate bucket handle, so the server's database has the note from above but
  // no attachment or avatar that uses the key. A failed ASSERT leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(bucket_on(s3).put_object(key, "left over", "application/octet-stream"));
}

// The server restarted on the same database and folder, once its first sweep removed `removed`
// objects.
std::unique_ptr<TestServer> restart_after_sweep(const tovik::testing::S3TestServer& s3, const TestServer& stopped,
                                                 std::size_t removed) {
  // The process behind `stopped` must already be dead, while the object itself still supplies the
  // database path and the folder. Same bucket, same database and same uploads make the new process
  // a restart of the old deployment and not a third one.
  EnvList env = bucket_settings(s3);
  env.push_back({"DATABASE_URL", "sqlite:" + stopped.database_path() + "?mode=rwc"});
  env.push_back({"UPLOADS_DIR", (stopped.dir() / "uploads").string()});
  auto restarted = std::make_unique<TestServer>(env);
  // The exact count is part of the text waited for. With `removed` at 1, a sweep that took two
  // objects prints a different line, the loop runs out after 20 seconds and the check below fails
  // with the whole output.
  const std::string line = fmt::format("Removed {} orphaned object(s) from object storage", removed);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       restarted->output().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(restarted->output().find(line), std::string::npos) << restarted->output();
  return restarted;
}

// Two deployments on one bucket (a staging server pointed at production's): each one's sweep
// removes only what it wrote itself, so after restarts of both every attachment and image either
// one names is still there, while each one's own orphan goes and an object that neither noted (an
// older version's) stays.
TEST(FilesFlow, TwoDeploymentsOnOneBucketLoseNothingOfEachOther) {
  ASSERT_TRUE(tovik::testing::S3TestServer::installed()) << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
  tovik::testing::S3TestServer s3;
  ASSERT_TRUE(s3.started());
  TestServer production(bucket_settings(s3));
  TestServer staging(bucket_settings(s3));
  const Stored in_production = store_through(production, "production");
  const Stored in_staging = store_through(staging, "staging");
  ASSERT_FALSE(in_production.avatar.empty() || in_staging.avatar.empty());
  EXPECT_TRUE(in_production.avatar.starts_with(s3.endpoint() + "/media/avatars/")) << in_production.avatar;

  // This key is put in the bucket but noted in neither database, so neither sweep may claim it.
  const std::string older_version = "attachments/0e000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(bucket_on(s3).put_object(older_version, "kept", "application/octet-stream"));
  const std::string production_orphan = "attachments/0e000000-0000-4000-8000-000000000002";
  // The key carries the id of a user who also has an avatar in use, in another folder than
  // production's orphan. The sweep has to decide by the single key: dropping all of this user's
  // images would break the avatar check below.
  const std::string staging_orphan = "avatars/" + in_staging.member.user.id + "_1.jpg";
  leave_orphan(s3, production, production_orphan);
  leave_orphan(s3, staging, staging_orphan);

  ::kill(staging.pid(), SIGKILL);
  // SIGKILL leaves the process no chance to tidy up. Staging sweeps while production's objects and
  // orphan are all in the bucket, and production sweeps after it. Each must report exactly 1
  // removal, so taking the other's orphan or the older object as well would already fail here.
  const auto staging_again = restart_after_sweep(s3, staging, 1);
  ::kill(production.pid(), SIGKILL);
  const auto production_again = restart_after_sweep(s3, production, 1);

  // Avatars are fetched from their public address without any login, as a browser would load them;
  // attachments go through the server with a token issued before the kill, which has to work after
  // the restart too.
  auto reader = OutboundHttp::build({.timeout = std::chrono::seconds(5), .max_redirects = 0, .guarded = false}).value();
  const auto present = [&](const std::string& key) { return bucket_on(s3).object_size(key).has_value(); };
  for (const auto& [server, stored] : {std::pair{production_again.get(), &in_production}, {staging_again.get(), &in_staging}}) {
    const auto downloaded = server->get("/api/v1/attachments/" + stored->attachment_id, stored->member.user.auth());
    EXPECT_EQ(downloaded.status, 200) << stored->attachment_id;
    EXPECT_TRUE(downloaded.body == stored->bytes) << "the bytes of " << stored->attachment_id;
    const auto image = reader->get(stored->avatar);
    EXPECT_TRUE(image && image->status == 200) << stored->avatar;
  }
  EXPECT_FALSE(present(production_orphan));
  EXPECT_FALSE(present(staging_orphan));
  // Besides guarding the older object, this shows that the bucket still answers, so the two
  // absences above are real and not the result of failed lookups.
  EXPECT_TRUE(present(older_version));
}

// The server's resident memory and open descriptors, from /proc.
std::size_t resident_bytes(pid_t pid) {
  // The line looks like "VmRSS:    2048 kB". substr(6) cuts the label, stoull skips the blanks and
  // stops at the unit, and the factor turns 2048 into 2097152 bytes. Without such a line the
  // result is 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
std::size_t open_sockets(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code ec;
  // Each entry is a symbolic link, and those of sockets read "socket:[number]". A descriptor may
  // close between the listing and the read; with `ec` passed, that gives an empty path, which
  // isn't counted, instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd"))
    sockets += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
  return sockets;
}

// Bytes that arrive on `fd` until it ends or `quiet` passes without any.
std::size_t drain(int fd, std::chrono::milliseconds quiet) {
  std::size_t total = 0;
  for (;;) {
    // The wait starts afresh after each chunk, so `quiet` limits a single gap and not the whole
    // drain. A timeout, an error and the end of the stream all return what has been counted so
    // far, response headers included.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) return total;
    char chunk[65536];
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Downloads stream from the file a piece at a time: many that are never read hold a fixed amount of
// memory whatever the file's size, and each is dropped once it has made no progress for the write
// stall, while a download that is read gets every byte.
TEST(FilesFlow, NeverReadDownloadsHoldBoundedMemoryAndAreDroppedWhenTheyStall) {
  TestServer server({{"TRUST_PROXY", "1"}, {"TOVIK_TEST_TIMINGS", "write_stall=1s"}});
  const auto member = member_with_channel(server);
  const std::string bytes = random_bytes(24 * 1024 * 1024);
  const std::string id = round_trip(server, member, bytes);
  ASSERT_FALSE(id.empty());
  const auto head = server.request("HEAD", "/api/v1/attachments/" + id, {}, member.user.auth());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(head.body.empty());

  // Both baselines are taken after the upload and the first full download, so memory and
  // connections left from those aren't blamed on the unread downloads.
  const std::size_t before = resident_bytes(server.pid());
  const std::size_t sockets = open_sockets(server.pid());
  constexpr int downloads = 16;
  std::vector<int> clients;
  const std::string request = "GET /api/v1/attachments/" + id + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
                              member.user.token + "\r\n\r\n";
  for (int i = 0; i < downloads; ++i) {
    clients.push_back(connect_loopback(server.port(), SOCK_CLOEXEC));
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the whole test process.
    ASSERT_EQ(::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  for (int fd : clients) {  // every answer has begun
    // poll only looks and takes nothing out of the socket. Reading even a little here would make
    // room in the buffers and let the server make progress, which must not happen for the stall to
    // set in.
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  }
  const std::size_t during = resident_bytes(server.pid());
  // Sixteen answers of 24 MiB held whole would take 384 MiB. The limit of 32 MiB leaves about 2
  // MiB for each, so loading files into memory can't pass.
  EXPECT_LT(during, before + 32 * 1024 * 1024)
      << "resident " << before / 1024 << " KiB before, " << during / 1024 << " KiB with " << downloads << " unread downloads";

  // The stalled answers are dropped: their sockets close, and what each client then reads ends
  // short of the file.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       open_sockets(server.pid()) > sockets && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Fewer sockets than at the start are fine, because a connection counted in the baseline may
  // have closed in the meantime.
  EXPECT_LE(open_sockets(server.pid()), sockets);
  for (int fd : clients) {
    EXPECT_LT(drain(fd, std::chrono::milliseconds(500)), bytes.size());
    ::close(fd);
  }
  const auto again = server.get("/api/v1/attachments/" + id, member.user.auth());
  EXPECT_TRUE(again.status == 200 && again.body == bytes) << "a download that is read gets every byte";
}

TEST(FilesFlow, BodiesPastTheLimitAreRefusedAndStoreNothing) {
  TestServer server;
  const auto member = member_with_channel(server);
  MultipartBody form;
  // The content alone is 26214400 bytes, or 25 MiB, and the multipart framing comes on top of it.
  form.file("file", "huge.bin", std::string(26214400, 'x'));
  const auto refused = upload(server, member, form);
  EXPECT_EQ(refused.status, 413) << "its declared length alone is over the limit";
  EXPECT_EQ(refused.body, R"({"error":"Upload too large"})");
  // is_empty throws if the folder doesn't exist, so this needs the folder to be there and also
  // catches a partly written file left behind.
  EXPECT_TRUE(std::filesystem::is_empty(server.dir() / "uploads"));
}

// A body is limited by the time between its bytes, not by its whole length: an upload that keeps
// coming takes as long as it needs, one that stops is answered 408. (The idle limit is shortened
// here; an upload takes many times its length.)
TEST(FilesFlow, SlowUploadsThatKeepComingSucceedAndStoppedOnesGet408) {
  // Has to match the body_idle value given to the server on the next line, as the client's pace
  // and the expected duration are both worked out from it.
  constexpr auto idle = std::chrono::milliseconds(400);
  TestServer server(EnvList{{"TOVIK_TEST_TIMINGS", "body_idle=400ms"}});
  const auto member = member_with_channel(server);
  const std::string bytes = random_bytes(3 * 1024 * 1024);
  MultipartBody form;
  form.file("file", "slow.bin", bytes, "application/octet-stream");
  const std::string body = form.finish();
  // Written by hand so that the body can follow at any pace. The full length is announced up
  // front, which lets the server see that a body is incomplete, and "connection: close" makes it
  // end the connection after answering, which answer_of needs to stop reading.
  const std::string head = "POST /api/v1/channels/" + member.channel_id + "/upload HTTP/1.1\r\nhost: x\r\n" +
                           "authorization: Bearer " + member.user.token + "\r\ncontent-type: " + form.content_type() +
                           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
  // send may accept only part of the data, so the rest is offered again until nothing is left.
  const auto send_all = [](int fd, std::string_view data) {
    while (!data.empty()) {
      const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  // Reads until the server closes the connection and then closes the descriptor itself, so each
  // socket can be passed here only once.
  const auto answer_of = [](int fd) {
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return parse_response(raw);
  };

  // 3 MiB in pieces of 64 KiB, each a quarter of the idle limit after the last.
  const int steady = connect_loopback(server.port());
  ASSERT_GE(steady, 0);
  ASSERT_TRUE(send_all(steady, head));
  const auto started = std::chrono::steady_clock::now();
  // The body is 48 full pieces plus a short last one for the framing, and substr cuts that one to
  // what is left. With 100 ms before each piece the upload takes at least 4.9 s, well over the 3.2
  // s checked below, though no pause comes near 400 ms.
  for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
    std::this_thread::sleep_for(idle / 4);  // the client's pace
    ASSERT_TRUE(send_all(steady, std::string_view(body).substr(at, 64 * 1024)));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 8 * idle) << "the upload outlasted the idle limit many times";
  const auto stored = answer_of(steady);
  ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 200);
  const std::string id(boost::json::parse(stored.body).at("attachments").at(0).at("id").as_string());
  EXPECT_TRUE(server.get("/api/v1/attachments/" + id, member.user.auth()).body == bytes);

  const int stopping = connect_loopback(server.port());
  ASSERT_GE(stopping, 0);
  // The head promises the whole body but only 1000 bytes of it follow. The connection stays open
  // and silent, so the answer can only come from the idle limit.
  ASSERT_TRUE(send_all(stopping, head + body.substr(0, 1000)));
  const auto stopped = answer_of(stopping);
  EXPECT_EQ(stopped.status, 408);
}

TEST(FilesFlow, LinkPreviewsReachStandInsOnlyByName) {
  // The handler must be handed over before the site has a port, so it reads the port from here
  // when a request arrives. It is set before the first preview is asked for, and is atomic in case
  // the handler runs on another thread.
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
  // The first preview makes one request and the second makes one for /to-loopback. Following the
  // redirect or fetching the literal address would each have added another, and since /page does
  // exist there, the "null" answers can't come from a missing page.
  EXPECT_EQ(site.request_count(), 2u) << "the private hop and the literal never reached the stand-in";
}

// Every attachment id the database holds.
std::set<std::string> attachment_rows(const std::string& database) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  // Opened read-only because a server is running on the same database. A failed open or prepare
  // ends in an empty set: the loop is skipped, and SQLite accepts a null statement in finalize.
  // The handle is closed in either case, as SQLite asks for that even after a failed open.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM attachments", -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
      ids.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

// Every file under a folder, by its path below it.
std::set<std::string> files_under(const std::filesystem::path& folder) {
  std::set<std::string> files;
  // Folders themselves aren't listed, so an empty image folder left after a sweep doesn't disturb
  // a comparison.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), folder).string());
  return files;
}

// A server killed while uploads are under way leaves the uploads folder, once restarted, holding
// the file of every row and nothing else, and every upload it acknowledged comes back whole.
TEST(FilesFlow, AfterACrashDuringUploadsNothingIsOrphanedAndNothingAcknowledgedIsLost) {
  TestServer crashed;
  const auto member = member_with_channel(crashed);

  std::mutex mutex;
  std::condition_variable progressed;
  std::map<std::string, std::string> acknowledged;  // attachment id, bytes
  std::atomic<bool> stop = false;
  std::vector<std::thread> uploaders;
  for (int thread = 0; thread < 4; ++thread) {
    uploaders.emplace_back([&, thread] {
      for (int round = 0; !stop; ++round) {
        std::string bytes = random_bytes(1024 * 1024 + 97 * round);
        // Marks each upload by its origin: thread 2 in round 5 starts with "0000000200000005". The
        // 16 digits replace 16 bytes, so the size is unchanged. Without the mark all four threads
        // would send the same bytes in the same round, and files swapped between ids would go
        // unnoticed.
        bytes.replace(0, 16, fmt::format("{:08}{:08}", thread, round));
        MultipartBody form;
        form.file("file", "part.bin", bytes, "application/octet-stream");
        const auto uploaded = upload(crashed, member, form);
        if (uploaded.status != 201) return;  // the server has gone
        const std::string id(boost::json::parse(uploaded.body).at("attachments").at(0).at("id").as_string());
        std::lock_guard lock(mutex);
        // Recorded only once the 201 has arrived. An upload may be stored while its answer is lost
        // in the kill, so the database can hold more rows than this map, but never fewer.
        acknowledged.emplace(id, std::move(bytes));
        progressed.notify_all();
      }
    });
  }
  bool under_way = false;
  {
    std::unique_lock lock(mutex);
    // Eight acknowledged uploads make sure there is something to lose. The kill follows even if
    // the 60 seconds run out, so the uploaders' requests fail and the threads can end.
    under_way = progressed.wait_for(lock, std::chrono::seconds(60), [&] { return acknowledged.size() >= 8; });
    ::kill(crashed.pid(), SIGKILL);  // while the others are still sending
  }
  stop = true;
  // Joined before the ASSERT below, which may leave the test: destroying a thread that is still
  // joinable terminates the process. From here on `acknowledged` has no other user and is read
  // without the lock.
  for (auto& uploader : uploaders) uploader.join();
  ASSERT_TRUE(under_way) << acknowledged.size() << " uploads acknowledged";

  // What else a crash can leave: a write cut short and bytes whose row was never written, in the
  // attachments' folder and an image folder.
  const auto uploads = crashed.dir() / "uploads";
  std::filesystem::create_directories(uploads / "images" / "avatars");
  // One finished file and one partial write for each of the two folders, with names shaped like
  // the server's own. None of them has a row, so all four must go, while the operator's file below
  // has a foreign name and must stay.
  const std::vector<std::string> leftovers = {
      "0c000000-0000-4000-8000-000000000001",
      "0c000000-0000-4000-8000-000000000002.part-Ab3dE",
      "images/avatars/" + member.user.id + "_1700000000.jpg",
      "images/avatars/" + member.user.id + "_1700000001.jpg.part-x9Y8z",
  };
  for (const auto& leftover : leftovers) std::ofstream(uploads / leftover) << "left over";
  std::ofstream(uploads / "operator-notes.txt") << "not the server's";

  TestServer restarted({{"DATABASE_URL", "sqlite:" + crashed.database_path() + "?mode=rwc"},
                        {"UPLOADS_DIR", uploads.string()}});
  // The number of files removed isn't part of the text, because the kill may leave its own remains
  // on top of the four planted ones.
  const auto swept = [&] { return restarted.output().find("orphaned file(s) from the uploads folder") != std::string::npos; };
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !swept() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(swept()) << restarted.output();

  // Read only after the sweep has been reported. Attachments lie directly in the uploads folder
  // under their id, so the ids serve unchanged as the relative paths that files_under returns.
  const auto rows = attachment_rows(crashed.database_path());
  std::set<std::string> expected = rows;
  expected.insert("operator-notes.txt");
  EXPECT_EQ(files_under(uploads), expected) << "the file of every row, and nothing else the server wrote";
  for (const auto& [id, bytes] : acknowledged) {
    EXPECT_TRUE(rows.contains(id)) << id;
    const auto downloaded = restarted.get("/api/v1/attachments/" + id, member.user.auth());
    EXPECT_EQ(downloaded.status, 200) << id;
    EXPECT_TRUE(downloaded.body == bytes) << "the bytes of " << id << " come back unchanged";
  }
}

}  // namespace
}  // namespace tovik::test
