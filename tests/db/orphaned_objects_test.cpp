#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/db/orphaned_files.hpp"
#include "server/db/schema.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/db/s3_stand_in.hpp"

namespace tovik::db {
namespace {

using namespace std::chrono_literals;
using testing::expect_ok;

const std::string attachment_id = "0c000000-0000-4000-8000-000000000001";
const std::string clip_id = "0c000000-0000-4000-8000-000000000002";
const std::string unnamed_id = "0c000000-0000-4000-8000-000000000003";
const std::string fresh_id = "0c000000-0000-4000-8000-000000000004";

// Rows name objects of a bucket on the loopback S3 server; the cutoff is the present, and an
// object's age is set through the stand-in.
class OrphanedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s3_.ready()) << "the loopback S3 server did not start (npm ci in tests/node)";
    auto options = testing::file_options(dir_.file());
    options.foreign_keys = false;  // rows here name objects, nothing else
    pool_ = Pool::create(options);
    expect_ok(schema::init_db(*pool_, {}, "secret", tovik::now()));
    expect_ok(pool_->execute("INSERT INTO users (id, username, password_hash, display_name, created_at, avatar, header)"
                             " VALUES ('u1', 'ann', 'h', 'Ann', '2024-01-01', ?1, ?2),"
                             " ('u2', 'bob', 'h', 'Bob', '2024-01-01', '/api/v1/images/avatars/u2_1.jpg', NULL)",
                             s3_.address("avatars/u1_100.jpg"), s3_.address("headers/u1_200.jpg")));
    expect_ok(pool_->execute("INSERT INTO servers (id, name, owner_id, encryption_key, created_at, icon)"
                             " VALUES ('s1', 'S', 'u1', '', '2024-01-01', ?1)",
                             s3_.address("icons/s1.jpg")));
    expect_ok(pool_->execute("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, "
                             "content_type, size, created_at) VALUES (?, 'm', 'c', 'u1', 'a.bin', "
                             "'application/octet-stream', 1, '2024-01-01')",
                             attachment_id));
    expect_ok(pool_->execute("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, "
                             "created_by, created_at) VALUES (?, 's1', 'Horn', 'x', 'audio/ogg', 'u1', '2024-01-01')",
                             clip_id));
  }

  void plant(const std::string& key, std::chrono::seconds age) {
    ASSERT_TRUE(s3_.put(key)) << key;
    ASSERT_TRUE(s3_.age(key, age)) << key;
  }

  tovik::testing::S3StandIn s3_;
  testing::TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(OrphanedObjectsTest, RemovesOnlyOldObjectsOfTheServersPrefixesThatNothingNames) {
  const struct {
    std::string key;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {"attachments/" + attachment_id, 3600s, true},     // an attachment's bytes
      {"attachments/" + clip_id, 3600s, true},           // a soundboard clip's bytes
      {"attachments/" + unnamed_id, 3600s, false},       // bytes whose row was never written
      {"attachments/" + fresh_id, -60s, true},           // its row may be on its way
      {"attachments/notes.txt", 3600s, true},            // not a key this server writes
      {"avatars/u1_100.jpg", 3600s, true},               // a user's avatar
      {"avatars/u1_50.jpg", 3600s, false},               // an avatar since replaced
      {"avatars/u2_1.jpg", 3600s, false},                // a local address names no object
      {"avatars/u1_900.jpg", -60s, true},                // a new avatar about to be named
      {"headers/u1_200.jpg", 3600s, true},               // a user's header image
      {"headers/u1_150.jpg", 3600s, false},              // a header since replaced
      {"icons/s1.jpg", 3600s, true},                     // a server's icon
      {"icons/s2.jpg", 3600s, false},                    // the icon of a server that is gone
      {"icons/nested/s1.jpg", 3600s, true},              // not an image key
      {"backups/" + unnamed_id, 3600s, true},            // another prefix of the bucket
      {"attachments-old/" + unnamed_id, 3600s, true},    // a prefix that only starts alike
      {"tenant/avatars/u1_50.jpg", 3600s, true},         // an image folder further down
  };
  for (const auto& c : cases) plant(c.key, c.age);

  // Two keys a page, so every prefix with more is read through continuation tokens.
  const auto removed = expect_ok(remove_orphaned_objects(*pool_, *s3_.storage, tovik::now(), 2));

  std::size_t expected_removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(s3_.present(c.key), c.stays) << c.key;
    expected_removed += c.stays ? 0 : 1;
  }
  EXPECT_EQ(removed, expected_removed);

  bool continued = false;
  for (const auto& line : s3_.server().request_log()) {
    continued |= line.find("continuation-token=") != std::string::npos && line.find("\"status\":200") != std::string::npos;
    if (line.find("list-type=2") != std::string::npos) {
      EXPECT_EQ(line.find("prefix=backups"), std::string::npos) << "listed outside its prefixes: " << line;
    }
  }
  EXPECT_TRUE(continued) << "no page after the first was asked for";
}

TEST_F(OrphanedObjectsTest, AFailedListingRemovesNothing) {
  plant("attachments/" + unnamed_id, 3600s);
  plant("attachments/" + fresh_id, 3600s);
  plant("icons/s2.jpg", 3600s);

  // One key a page: the first page of attachments is read and judged, the second fails.
  ASSERT_TRUE(s3_.fail_listings_after(1));
  const auto failed = remove_orphaned_objects(*pool_, *s3_.storage, tovik::now(), 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("InternalError"), std::string::npos) << failed.error().message;
  for (const std::string& key : {"attachments/" + unnamed_id, "attachments/" + fresh_id, std::string("icons/s2.jpg")})
    EXPECT_TRUE(s3_.present(key)) << key;

  ASSERT_TRUE(s3_.fail_listings_after(1'000'000));
  EXPECT_EQ(expect_ok(remove_orphaned_objects(*pool_, *s3_.storage, tovik::now(), 1)), 3u);
}

TEST_F(OrphanedObjectsTest, AFailedRowLookupRemovesNothing) {
  plant("attachments/" + unnamed_id, 3600s);
  expect_ok(pool_->execute_batch("ALTER TABLE attachments RENAME TO attachments_away;"));
  const auto failed = remove_orphaned_objects(*pool_, *s3_.storage, tovik::now());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("attachments"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(s3_.present("attachments/" + unnamed_id));
}

}  // namespace
}  // namespace tovik::db
