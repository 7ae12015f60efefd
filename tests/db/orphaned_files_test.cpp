#include "server/db/orphaned_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/db/schema.hpp"
#include "tests/db/db_fixture.hpp"

namespace tovik::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expect_ok;

constexpr std::string_view attachment_id = "0a000000-0000-4000-8000-000000000001";
constexpr std::string_view clip_id = "0a000000-0000-4000-8000-000000000002";
constexpr std::string_view unnamed_id = "0a000000-0000-4000-8000-000000000003";
constexpr std::string_view fresh_id = "0a000000-0000-4000-8000-000000000004";

class OrphanedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = testing::file_options(dir_.file());
    options.foreign_keys = false;  // rows here name files, nothing else
    pool_ = Pool::create(options);
    expect_ok(schema::init_db(*pool_, {}, "secret", tovik::now()));
    expect_ok(pool_->execute_batch(
        "INSERT INTO users (id, username, password_hash, display_name, created_at, avatar, header) VALUES"
        " ('u1', 'ann', 'h', 'Ann', '2024-01-01', '/api/v1/images/avatars/u1_100.jpg',"
        "  '/api/v1/images/headers/u1_200.jpg'),"
        " ('u2', 'bob', 'h', 'Bob', '2024-01-01', 'https://elsewhere.example/u2.png', NULL);"
        "INSERT INTO servers (id, name, owner_id, encryption_key, created_at, icon)"
        " VALUES ('s1', 'S', 'u1', '', '2024-01-01', '/api/v1/images/icons/s1_300.jpg');"));
    expect_ok(pool_->execute("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, "
                             "content_type, size, created_at) VALUES (?, 'm', 'c', 'u1', 'a.bin', "
                             "'application/octet-stream', 1, '2024-01-01')",
                             std::string(attachment_id)));
    expect_ok(pool_->execute("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, "
                             "created_by, created_at) VALUES (?, 's1', 'Horn', 'x', 'audio/ogg', 'u1', '2024-01-01')",
                             std::string(clip_id)));
  }

  // A file under the uploads folder, last written `age` before the cutoff (negative: after it).
  void place(const std::string& relative, std::chrono::seconds age) {
    const fs::path path = uploads_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "bytes";
    fs::last_write_time(path, cutoff_ - age);
  }

  bool present(const std::string& relative) const { return fs::exists(uploads_ / relative); }

  testing::TempDir dir_;
  std::shared_ptr<Pool> pool_;
  fs::path uploads_ = fs::path(dir_.file("uploads"));
  fs::file_time_type cutoff_ = fs::file_time_type::clock::now() - 1h;
};

TEST_F(OrphanedFilesTest, RemovesOnlyOldFilesOfTheServersFormsThatNothingNames) {
  const struct {
    std::string file;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {std::string(attachment_id), 60s, true},                      // an attachment's bytes
      {std::string(clip_id), 60s, true},                            // a soundboard clip's bytes
      {std::string(unnamed_id), 60s, false},                        // bytes whose row was never written
      {std::string(unnamed_id) + ".part-k3J9x", 60s, false},        // a write that never finished
      {std::string(attachment_id) + ".part-Zz01a", 60s, false},     // even beside its finished file
      {std::string(fresh_id), -60s, true},                          // its row may be on its way
      {std::string(fresh_id) + ".part-q1w2e", -60s, true},          // a write in progress
      {"notes.txt", 60s, true},                                     // not a file this server writes
      {"images/avatars/u1_100.jpg", 60s, true},                     // a user's avatar
      {"images/headers/u1_200.jpg", 60s, true},                     // a user's header image
      {"images/icons/s1_300.jpg", 60s, true},                       // a server's icon
      {"images/avatars/u1_50.jpg", 60s, false},                     // an avatar since replaced
      {"images/icons/s1_100.jpg", 60s, false},                      // an icon since replaced
      {"images/avatars/u1_400.jpg.part-a1b2c", 60s, false},         // a partial image
      {"images/avatars/u2_500.jpg", -60s, true},                    // a new avatar about to be named
      {"images/avatars/README", 60s, true},                         // not an image key
      {"images/other/u1_100.jpg", 60s, true},                       // not an image folder
  };
  for (const auto& c : cases) place(c.file, c.age);

  const auto removed = expect_ok(remove_orphaned_files(*pool_, uploads_.string(), cutoff_));

  std::size_t expected_removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(present(c.file), c.stays) << c.file;
    expected_removed += c.stays ? 0 : 1;
  }
  EXPECT_EQ(removed, expected_removed);
}

TEST_F(OrphanedFilesTest, AMissingFolderIsNothingToDoAndAFailedLookupIsReported) {
  EXPECT_EQ(expect_ok(remove_orphaned_files(*pool_, (uploads_ / "absent").string(), cutoff_)), 0u);

  place(std::string(unnamed_id), 60s);
  expect_ok(pool_->execute_batch("ALTER TABLE attachments RENAME TO attachments_away;"));
  const auto failed = remove_orphaned_files(*pool_, uploads_.string(), cutoff_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("attachments"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(present(std::string(unnamed_id))) << "nothing goes when the rows cannot be read";
}

}  // namespace
}  // namespace tovik::db
