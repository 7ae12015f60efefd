/*
 * Sends requests straight to the announcement and bot avatar handlers and compares the answers
 * with the database rows, pushed frames and stored files they leave behind. Both fixtures first
 * insert the system-tovik user, who signs the announcements and owns the avatar, then set the
 * environment variable that decides who may call. Announcements are authorised by a bearer token
 * with no user, while the avatar handler compares the calling user with a configured name.
 */
#include <gtest/gtest.h>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"
#include "server/routes/admin.hpp"
#include "tests/base/support/sample_images.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

class Announcements : public FilesTest {
 protected:
  Announcements() {
    // Servers s and s2 end up with a patch notes channel and s3 with none, so a full announcement
    // reaches two servers, not three.
    exec(R"sql(
      INSERT OR IGNORE INTO users (id, username, password_hash, display_name, created_at)
        VALUES ('system-tovik', 'system-tovik', '', 'Tovik', 'now');
      INSERT INTO servers (id, name, owner_id, encryption_key, created_at, patch_notes_channel_id)
        VALUES ('s2', 'Second', 'bob', '', 'now', 'notes2'), ('s3', 'Quiet', 'bob', '', 'now', NULL);
      INSERT INTO channels (id, server_id, name, created_at) VALUES ('notes2', 's2', 'notes', 'now');
      UPDATE servers SET patch_notes_channel_id = 'general' WHERE id = 's';
    )sql");
    set_env("ANNOUNCE_TOKEN", "release-token");
  }
  // The version goes into the JSON unescaped, so it must not contain quotes or backslashes. An
  // empty authorization sends no such header at all.
  Answer announce(const std::string& version, const std::string& authorization = "Bearer release-token") {
    RequestParts parts{{}, {}, R"({"version":")" + version + R"(","content":"New things"})", "application/json", {}};
    if (!authorization.empty()) parts.headers.emplace_back("authorization", authorization);
    return send(&admin::announce, "", std::move(parts));
  }
  static std::string ids(const boost::json::value& list) {
    std::string out;
    for (const auto& item : list.as_array()) out += std::string(item.at("server_id").as_string()) + ",";
    return out;
  }
};

TEST_F(Announcements, TokenCheck) {
  // The header must match exactly: a lower-case scheme, a doubled or trailing space, a shortened
  // token and an extra control byte are each refused.
  for (const std::string header : {"bearer release-token", "Bearer  release-token", "Bearer release-token ",
                                   "Bearer release-toke", "", "Bearer release-token\x01"}) {
    EXPECT_EQ(announce("1.0", header).status, 401u) << header;
  }
  set_env("ANNOUNCE_TOKEN", "");
  EXPECT_EQ(announce("1.0").error(), "Unauthorized");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Announcements, PostsOncePerVersionAndServer) {
  // A message with sequence 7 already in the channel makes the announcement number 8.
  insert_message("general", "bob", 7);
  auto watcher = listen("bob", {"general"});
  const auto first = announce("1.0");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body.find("{\"posted\":[{\"server_id\":"), 0u) << first.body;
  // Only the length is compared because the order of servers is left open: "s,s2," and "s2,s,"
  // both have five characters.
  EXPECT_EQ(ids(first.json.at("posted")).size(), std::string("s,s2,").size());
  EXPECT_TRUE(first.json.at("skipped").as_array().empty());

  const auto frames = watcher->frames();
  // Two messages are posted, but bob listens to general only, so he gets one frame.
  ASSERT_EQ(frames.size(), 1u);
  const auto& message = frames[0].at("data");
  EXPECT_EQ(frames[0].at("type").as_string(), "new_message");
  EXPECT_EQ(message.at("sequence").as_int64(), 8);
  EXPECT_TRUE(message.at("is_system").as_bool());
  EXPECT_EQ(message.at("author_id").as_string(), "system-tovik");
  EXPECT_EQ(message.at("author_name").as_string(), "Tovik");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_system = 1 AND content = 'New things'"), 2);

  const auto again = announce("1.0");
  EXPECT_TRUE(again.json.at("posted").as_array().empty());
  // Both servers move to skipped, and s3, having no channel, appears in neither list.
  EXPECT_EQ(again.json.at("skipped").as_array().size(), 2u);
  EXPECT_EQ(announce("1.1").json.at("posted").as_array().size(), 2u);
}

class BotAvatar : public FilesTest {
 protected:
  BotAvatar() {
    exec("INSERT OR IGNORE INTO users (id, username, password_hash, display_name, created_at) "
         "VALUES ('system-tovik', 'system-tovik', '', 'Tovik', 'now')");
    set_env("REPORTS_ADMIN_USERNAME", "alice");
  }
  Answer set(const std::string& body, const std::string& user = "alice") {
    return send_json(&admin::set_bot_avatar, user, body);
  }
  // The outer value() unwraps the query result; the inner optional is empty when the column is
  // NULL.
  std::optional<std::string> avatar() {
    return pool().query_one<std::optional<std::string>>("SELECT avatar FROM users WHERE id = 'system-tovik'").value();
  }
};

TEST_F(BotAvatar, OnlyTheOperatorSetsAndClearsIt) {
  const std::string png = tovik::testing::sample_image(tovik::testing::ImageFormat::png);
  const std::string url = "data:image/png;base64," + crypto::base64_encode(png);
  ASSERT_EQ(set(R"({"avatar":")" + url + "\"}").status, 204u);
  const std::string address = avatar().value_or("");
  EXPECT_TRUE(address.starts_with("/api/v1/images/avatars/system-tovik_")) << address;
  // Turns the public address back into a storage key, so the file can be opened and compared byte
  // for byte.
  const auto key = PublicImages(nullptr, state_.uploads_dir).key_of(address);
  ASSERT_TRUE(key);
  EXPECT_EQ(read_all(*tovik::images::open_file(state_.uploads_dir, *key).value()).value_or(""), png);
  EXPECT_EQ(set("{}").status, 204u);
  EXPECT_EQ(avatar(), std::nullopt);

  // The limit is 512 * 1024 = 524288. One byte less passes the size check and fails on the missing
  // data prefix; one byte more is refused for its size.
  EXPECT_EQ(set(R"({"avatar":")" + std::string(524287, 'a') + "\"}").error(), "Not a data URL");
  EXPECT_EQ(set(R"({"avatar":")" + std::string(524289, 'a') + "\"}").error(), "Avatar data URL exceeds 512KB limit");
  EXPECT_EQ(set(R"({"avatar":null})", "bob").error(), "Forbidden");
  // The name is compared with regard to case, and with the variable unset even alice is refused.
  set_env("REPORTS_ADMIN_USERNAME", "Alice");
  EXPECT_EQ(set(R"({"avatar":null})").status, 403u);
  unset_env("REPORTS_ADMIN_USERNAME");
  EXPECT_EQ(set(R"({"avatar":null})").status, 403u);
}

}  // namespace
}  // namespace tovik::routes::testing
