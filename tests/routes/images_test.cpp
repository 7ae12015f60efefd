/*
 * Checks how uploaded pictures become files in the uploads folder and how they are served,
 * replaced and removed. The profile and server routes take a data URL, store its bytes under a
 * name built from the row's id and the wall clock, and answer with a local address; parts and
 * file_of turn that address back into route parameters or a path on disk. The later tests write
 * data URLs straight into the database, run move_inline_images and check rows and files after a
 * full and a refused run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"
#include "server/db/inline_images.hpp"
#include "server/routes/images.hpp"
#include "server/routes/servers.hpp"
#include "tests/base/support/sample_images.hpp"
#include "tests/routes/files_fixture.hpp"
// After the fixture, whose helpers name tovik::auth as auth.
#include "server/routes/auth.hpp"

namespace tovik::routes::testing {
namespace {

using tovik::testing::ImageFormat;
using tovik::testing::sample_image;

// The type is image/png whatever the bytes are. The tests also wrap GIF, JPEG and WebP this way,
// and the GIF is later served as image/gif, so the bytes decide and not this label.
std::string data_url(std::string_view bytes) { return "data:image/png;base64," + crypto::base64_encode(bytes); }
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Images in the uploads folder, without object storage.
class LocalImages : public FilesTest {
 protected:
  // The clock reads wall_ at each call, so adding to wall_ moves the server's time without
  // waiting.
  LocalImages() { state_.clock.wall = [this] { return wall_; }; }

  Answer fetch(const std::string& folder, const std::string& name) {
    return send(&images::serve_image, "", {{folder, name}, {}, std::nullopt, {}, {}});
  }
  // The folder and name of a local address, as the route takes them.
  static std::pair<std::string, std::string> parts(const std::string& address) {
    // A key avatars/bob_1.jpg gives avatars and bob_1.jpg. The key must hold a slash: without one,
    // npos + 1 wraps to 0 and both halves are the whole key.
    const std::string key = address.substr(local_image_prefix.size());
    return {key.substr(0, key.find('/')), key.substr(key.find('/') + 1)};
  }
  std::filesystem::path file_of(const std::string& address) {
    return tovik::images::file_path(state_.uploads_dir, address.substr(local_image_prefix.size())).value();
  }
  std::optional<std::string> column(const std::string& sql) {
    return pool().query_one<std::optional<std::string>>(sql).value();
  }
  // icon_json goes into the body as raw JSON, so callers pass either a quoted string or the bare
  // word null.
  Answer set_icon(const std::string& server_id, const std::string& icon_json) {
    return send(&servers::update_server, "owner",
                {{server_id}, {}, R"({"icon":)" + icon_json + "}", "application/json", {}});
  }

  // As Unix time this is 1772359200, the number that the expected icon and avatar names contain.
  Timestamp wall_ = parse_timestamp("2026-03-01T10:00:00Z").value();
};

TEST_F(LocalImages, AStoredImageIsServedByItsAddressToAnyone) {
  const std::string gif = sample_image(ImageFormat::gif);
  const auto answer =
      send_json(&auth_routes::update_profile, "alice", R"({"avatar":)" + in_quotes(data_url(gif)) + "}");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto [folder, name] = parts(std::string(answer.json.at("avatar").as_string()));

  const auto served = fetch(folder, name);
  ASSERT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, gif);
  EXPECT_EQ(header("content-type"), "image/gif");
  EXPECT_EQ(header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(header("x-content-type-options"), "nosniff");
  EXPECT_EQ(header("content-security-policy"), "sandbox");

  // Only names of the server's own form, of files that hold an image.
  std::filesystem::create_directories(tovik::images::folder(state_.uploads_dir) / "avatars");
  std::ofstream(tovik::images::folder(state_.uploads_dir) / "avatars" / "bob_1.jpg") << "<script>alert(1)</script>";
  // bob_1.jpg exists but holds a script, and carol_1.jpg has a proper name but no file. The
  // attachments folder is refused although the name belongs to a stored image, and the others
  // break the name rules or leave the folder. The same 404 comes back for all, so the answer does
  // not tell which check failed.
  const std::pair<std::string, std::string> refused[] = {
      {"avatars", "bob_1.jpg"},      {"avatars", "carol_1.jpg"}, {"avatars", ".."},     {"avatars", "../../tovik.db"},
      {"attachments", name},         {"avatars", "a/b.jpg"},     {"avatars", "a.png"},  {"avatars", "a_1x.jpg"},
      {"avatars", name + "/"},
  };
  for (const auto& [refused_folder, refused_name] : refused) {
    const auto answer_for = fetch(refused_folder, refused_name);
    EXPECT_EQ(answer_for.status, 404u) << refused_folder << "/" << refused_name;
    EXPECT_EQ(answer_for.error(), "Image not found");
  }
}

TEST_F(LocalImages, AServerIconGetsANewAddressAtEachChangeAndTheOldFileGoes) {
  const std::string png = sample_image(ImageFormat::png);
  const auto created = send_json(&servers::create_server, "owner",
                                 R"({"name":"Guild","icon":)" + in_quotes(data_url(png)) + "}");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string server_id = text(created.json.at("id"));
  const std::string first = text(created.json.at("icon"));
  EXPECT_TRUE(is_image_named(first, "/api/v1/images/icons/" + server_id + "_1772359200")) << first;
  EXPECT_TRUE(std::filesystem::exists(file_of(first)));

  // Names carry whole seconds, so three seconds later the new icon is named for 1772359203 and
  // cannot share the first address.
  wall_ += std::chrono::seconds(3);
  const auto changed = set_icon(server_id, in_quotes(data_url(sample_image(ImageFormat::webp))));
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const std::string second = text(changed.json.at("icon"));
  EXPECT_NE(second, first);
  EXPECT_FALSE(std::filesystem::exists(file_of(first)));
  EXPECT_TRUE(std::filesystem::exists(file_of(second)));

  // Sent back as the client resolved it, it stays as it is kept.
  EXPECT_EQ(text(set_icon(server_id, in_quotes("http://127.0.0.1:3001" + second)).json.at("icon")), second);
  // The old and the new icon are the same file here, so removing the replaced one would lose the
  // picture.
  EXPECT_TRUE(std::filesystem::exists(file_of(second)));

  ASSERT_EQ(set_icon(server_id, "null").status, 200u);
  EXPECT_FALSE(std::filesystem::exists(file_of(second)));
}

TEST_F(LocalImages, InlineImagesMoveIntoTheUploadsFolderAtStart) {
  const std::string png = sample_image(ImageFormat::png);
  const std::string jpeg = sample_image(ImageFormat::jpeg);
  const std::string svg = "data:image/svg+xml;base64," + crypto::base64_encode("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  exec("UPDATE users SET avatar = '" + data_url(png) + "', header = '" + data_url(jpeg) + "' WHERE id = 'bob'");
  exec("UPDATE users SET avatar = '" + svg + "' WHERE id = 'carol'");
  // A picture an older version took, with more pixels than an upload may have now.
  exec("UPDATE users SET header = '" + data_url(sample_image(ImageFormat::png, 4097, 1)) + "' WHERE id = 'carol'");
  exec("UPDATE servers SET icon = '" + data_url(png) + "' WHERE id = 's'");
  // The null first argument means no object storage, so images go to the uploads folder.
  const PublicImages images(nullptr, state_.uploads_dir);

  ::testing::internal::CaptureStderr();
  const auto moved = db::move_inline_images(pool(), images, wall_);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved) << moved.error().message;
  // These are Bob's avatar, Bob's header and the icon of server s.
  EXPECT_EQ(moved->moved, 3u);
  // Alice's seeded avatar holds no image, Carol's is an SVG and her header too large: each goes,
  // with a line that names the row.
  EXPECT_EQ(moved->cleared, 3u);
  for (const char* row : {"avatar of users row alice", "avatar of users row carol", "header of users row carol"}) {
    EXPECT_NE(logged.find(std::string("Cleared the inline ") + row + ": "), std::string::npos) << row << " in " << logged;
  }
  const auto bob_avatar = column("SELECT avatar FROM users WHERE id = 'bob'").value();
  EXPECT_TRUE(is_image_named(bob_avatar, "/api/v1/images/avatars/bob_1772359200")) << bob_avatar;
  // Follows an address back to its key and from there to the file, so the comparisons below cover
  // the stored bytes and not just the column text.
  const auto bytes_of = [&](const std::string& address) {
    return read_all(*tovik::images::open_file(state_.uploads_dir, images.key_of(address).value()).value()).value();
  };
  EXPECT_EQ(bytes_of(bob_avatar), png);
  const auto bob_header = column("SELECT header FROM users WHERE id = 'bob'").value();
  EXPECT_EQ(bytes_of(bob_header), jpeg);
  EXPECT_TRUE(is_image_named(column("SELECT icon FROM servers WHERE id = 's'").value_or(""), "/api/v1/images/icons/s_1772359200"));
  EXPECT_EQ(column("SELECT avatar FROM users WHERE id = 'carol'"), std::nullopt);
  EXPECT_EQ(column("SELECT header FROM users WHERE id = 'carol'"), std::nullopt);
  EXPECT_EQ(column("SELECT avatar FROM users WHERE id = 'alice'"), std::nullopt);
  // No data URL is left after the first run, so repeating it at a later start moves nothing.
  EXPECT_EQ(db::move_inline_images(pool(), images, wall_)->moved, 0u);
}

TEST_F(LocalImages, AFailedMoveKeepsEveryDataUrlAndLeavesNoFile) {
  const std::string png = sample_image(ImageFormat::png);
  exec("UPDATE users SET avatar = '" + data_url(png) + "' WHERE id IN ('bob', 'owner')");
  exec("UPDATE servers SET icon = '" + data_url(png) + "'");
  // The last row of the transaction is refused: the avatars' rows were already pointed at their files.
  exec("CREATE TRIGGER refuse_icons BEFORE UPDATE OF icon ON servers BEGIN SELECT RAISE(ABORT, 'no'); END");

  // A failure has two sides to undo: the database rolls back the avatar rows, but no rollback
  // covers files already written, so those have to be deleted separately.
  EXPECT_FALSE(db::move_inline_images(pool(), PublicImages(nullptr, state_.uploads_dir), wall_));
  EXPECT_EQ(column("SELECT avatar FROM users WHERE id = 'bob'"), data_url(png));
  EXPECT_EQ(column("SELECT avatar FROM users WHERE id = 'owner'"), data_url(png));
  std::size_t files = 0;
  // The folder may not exist, and the iterator would throw for a missing path. Adding the bool
  // counts one for a regular file and nothing for a directory, so empty folders may stay.
  if (std::filesystem::exists(tovik::images::folder(state_.uploads_dir))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tovik::images::folder(state_.uploads_dir))) {
      files += entry.is_regular_file();
    }
  }
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace tovik::routes::testing
