#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "server/db/orphaned_files.hpp"
#include "server/db/schema.hpp"
#include "server/db/written_objects.hpp"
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
const std::string others_id = "0c000000-0000-4000-8000-000000000005";

// Rows name objects of a bucket on the loopback S3 server. The storage notes its keys with the
// test's clock, so a key's age is the clock's when it was written; the cutoff is `now_`.
class OrphanedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s3_.ready()) << "the loopback S3 server did not start (npm ci in tests/node)";
    auto options = testing::file_options(dir_.file());
    options.foreign_keys = false;  // rows here name objects, nothing else
    pool_ = Pool::create(options);
    expect_ok(schema::init_db(*pool_, {}, "secret", tovik::now()));
    written_ = std::make_shared<WrittenObjects>(pool_, Clock{[this] { return wall_; }});
    s3_.note_in(written_);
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

  // Writes the object `age` before the cutoff (negative: after it): through the storage, which
  // notes its key, or beside it as another deployment or an older version would.
  void plant(const std::string& key, std::chrono::seconds age, bool noted = true) {
    wall_ = now_ - age;
    if (noted) {
      ASSERT_TRUE(written_->note(key)) << key;
    }
    ASSERT_TRUE(s3_.put(key)) << key;
  }

  std::size_t noted_keys() {
    return static_cast<std::size_t>(expect_ok(pool_->query_one<std::int64_t>("SELECT COUNT(*) FROM written_objects")));
  }

  tovik::testing::S3StandIn s3_;
  testing::TempDir dir_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<WrittenObjects> written_;
  const Timestamp now_ = tovik::now();
  Timestamp wall_ = now_;
};

TEST_F(OrphanedObjectsTest, RemovesOnlyOldObjectsItWroteThatNothingNames) {
  const struct {
    std::string key;
    std::chrono::seconds age;
    bool noted;
    bool stays;
  } cases[] = {
      {"attachments/" + attachment_id, 3600s, true, true},     // an attachment's bytes
      {"attachments/" + clip_id, 3600s, true, true},           // a soundboard clip's bytes
      {"attachments/" + unnamed_id, 3600s, true, false},       // bytes whose row was never written
      {"attachments/" + fresh_id, -60s, true, true},           // its row may be on its way
      {"attachments/notes.txt", 3600s, true, true},            // not a key form of this server
      {"avatars/u1_100.jpg", 3600s, true, true},               // a user's avatar
      {"avatars/u1_50.jpg", 3600s, true, false},               // an avatar since replaced
      {"avatars/u2_1.jpg", 3600s, true, false},                // a local address names no object
      {"avatars/u1_900.jpg", -60s, true, true},                // a new avatar about to be named
      {"headers/u1_200.jpg", 3600s, true, true},               // a user's header image
      {"headers/u1_150.jpg", 3600s, true, false},              // a header since replaced
      {"icons/s1.jpg", 3600s, true, true},                     // a server's icon
      {"icons/s2.jpg", 3600s, true, false},                    // the icon of a server that is gone
      {"icons/nested/s1.jpg", 3600s, true, true},              // not an image key
      // Written by another deployment on the same bucket, or by a version that noted nothing.
      {"attachments/" + others_id, 3600s, false, true},
      {"avatars/u3_1.jpg", 3600s, false, true},
      {"icons/s3.jpg", 3600s, false, true},
  };
  for (const auto& c : cases) plant(c.key, c.age, c.noted);
  const std::size_t noted_before = noted_keys();

  // Two keys a read, so the noted keys are read page after page.
  const auto removed = expect_ok(remove_orphaned_objects(*pool_, *s3_.storage, now_, 2));

  std::size_t expected_removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(s3_.present(c.key), c.stays) << c.key;
    expected_removed += c.stays ? 0 : 1;
  }
  EXPECT_EQ(removed, expected_removed);
  EXPECT_EQ(noted_keys(), noted_before - expected_removed) << "the keys of deleted objects are forgotten";
  const auto requests = s3_.server().request_log();
  const auto listings = std::count_if(requests.begin(), requests.end(),
                                      [](const std::string& line) { return line.find("list-type") != std::string::npos; });
  EXPECT_EQ(listings, 0) << "the bucket is never listed";
}

// The routes' own deletions forget their keys; one that fails leaves the key noted, and the sweep
// deletes the object once it can.
TEST_F(OrphanedObjectsTest, AFailedDeletionIsRetriedByTheSweep) {
  ASSERT_TRUE(s3_.storage->upload_attachment(unnamed_id, "bytes", "application/octet-stream"));
  ASSERT_TRUE(s3_.storage->delete_attachment(unnamed_id));
  EXPECT_EQ(noted_keys(), 0u);

  ASSERT_TRUE(s3_.storage->upload_attachment(unnamed_id, "bytes", "application/octet-stream"));
  const auto down = s3::Bucket::create("media", "auto", "http://127.0.0.1:9", {"id", "secret"},
                                       OutboundHttp::build().value()).value();
  const Storage unreachable(s3_.storage->public_url(), down, down, written_);
  EXPECT_FALSE(unreachable.delete_attachment(unnamed_id));
  EXPECT_EQ(expect_ok(remove_orphaned_objects(*pool_, unreachable, now_ + 1s)), 0u);
  EXPECT_TRUE(s3_.present("attachments/" + unnamed_id));
  EXPECT_EQ(noted_keys(), 1u);

  EXPECT_EQ(expect_ok(remove_orphaned_objects(*pool_, *s3_.storage, now_ + 1s)), 1u);
  EXPECT_FALSE(s3_.present("attachments/" + unnamed_id));
  EXPECT_EQ(noted_keys(), 0u);
}

TEST_F(OrphanedObjectsTest, AFailedRowLookupRemovesNothing) {
  plant("attachments/" + unnamed_id, 3600s);
  expect_ok(pool_->execute_batch("ALTER TABLE attachments RENAME TO attachments_away;"));
  const auto failed = remove_orphaned_objects(*pool_, *s3_.storage, now_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("attachments"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(s3_.present("attachments/" + unnamed_id));
}

}  // namespace
}  // namespace tovik::db
