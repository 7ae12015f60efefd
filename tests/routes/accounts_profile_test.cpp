/*
 * Sends profile changes to update_profile and follows them into the users row, the stored images
 * and the frames that other users receive. Profile keeps images as local files; S3Profile puts an
 * S3 store into state_ and overrides stored, so the same image checks can run against both places.
 * Image names contain the second of upload, which the tests control through wall_. Refused
 * requests are checked for what they leave unchanged as well as for their error.
 */
#include <gtest/gtest.h>

#include "server/base/email.hpp"
#include "server/base/public_images.hpp"
#include "server/base/storage.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/base/support/sample_images.hpp"
#include "tests/routes/files_fixture.hpp"
// After the fixture, whose helpers name tovik::auth as auth.
#include "server/routes/auth.hpp"

namespace tovik::routes::testing {
namespace {

using tovik::testing::ImageFormat;
using tovik::testing::sample_image;

// The type is only what the address claims. Tests pass one that differs from the bytes to show
// which of the two counts.
std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + crypto::base64_encode(bytes);
}

// Adds quotes without escaping, which is enough for addresses and base64 but not for free text.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Holds the requests and lookups used by the tests of both image places. The free check functions
// take a Profile&, and the virtual stored then asks the place that is in use.
class Profile : public FilesTest {
 public:  // the checks shared by both places of images call these
  Profile() {
    state_.email = std::make_shared<EmailConfig>();
    // The clock reads wall_ at each call, so a test moves the route's time by changing the field.
    state_.clock.wall = [this] { return wall_; };
  }

  // Whether the image of an address is kept: the file of a local address, or the store's object.
  virtual bool stored(const std::string& address) { return local_bytes(address).has_value(); }
  // The bytes of the file behind a local address.
  std::optional<std::string> local_bytes(const std::string& address) {
    // Built without a store, so this looks at local files only. An address that yields no key, a
    // missing file and an unreadable one all give nullopt.
    const PublicImages images(nullptr, state_.uploads_dir);
    const auto key = images.key_of(address);
    if (!key) return std::nullopt;
    auto file = tovik::images::open_file(state_.uploads_dir, *key);
    if (!file) return std::nullopt;
    auto bytes = read_all(**file);
    return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
  }
  // Declares image/png whatever the format is. A refused upload is recorded as a failure and
  // returns an empty address.
  std::string upload_avatar(ImageFormat format, const std::string& user = "alice") {
    const auto answer = patch(R"({"avatar":)" + in_quotes(data_url("image/png", sample_image(format))) + "}", user);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.status == 200 ? std::string(answer.json.at("avatar").as_string()) : std::string();
  }

  // This is 1772359200 in Unix seconds, the number that the expected image names contain.
  Timestamp wall_ = parse_timestamp("2026-03-01T10:00:00Z").value();

  Answer patch(const std::string& body, const std::string& user = "alice") {
    return send_json(&auth_routes::update_profile, user, body);
  }
  // The column name is joined into the statement because it cannot be bound; the user id is bound.
  // A NULL column gives nullopt, while a missing row also fails the test.
  std::optional<std::string> column(const std::string& name, const std::string& user = "alice") {
    auto value = pool().query_one<std::optional<std::string>>("SELECT " + name + " FROM users WHERE id = ?", user);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
};

TEST_F(Profile, StoresEachFieldAndAnswersTheRecord) {
  const std::string png = sample_image(ImageFormat::png);
  const std::string webp = sample_image(ImageFormat::webp);
  // Declared as JPEG: what is stored is judged by the bytes.
  const std::string body = R"({"display_name":"  Alice A.  ","avatar":")" + data_url("image/jpeg", png) +
                           R"(","header":")" + data_url("image/png", webp) + R"("})";
  const auto answer = patch(body);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The outer spaces are kept. Only a name made of nothing but spaces is refused, as a later test
  // shows.
  EXPECT_EQ(answer.json.at("display_name").as_string(), "  Alice A.  ");
  // The record carries an address of this server, never the bytes.
  const std::string avatar(answer.json.at("avatar").as_string());
  const std::string header(answer.json.at("header").as_string());
  EXPECT_TRUE(is_image_named(avatar, "/api/v1/images/avatars/alice_1772359200")) << avatar;
  EXPECT_TRUE(is_image_named(header, "/api/v1/images/headers/alice_1772359200")) << header;
  // Byte for byte the PNG that was sent, although it was declared as JPEG.
  EXPECT_EQ(local_bytes(avatar), png);
  EXPECT_EQ(local_bytes(header), webp);
  EXPECT_EQ(column("avatar"), avatar);

  // An empty body changes nothing; the address may be sent back, also as the client resolved it;
  // null removes the image and its file.
  EXPECT_EQ(boost::json::serialize(patch("{}").json), boost::json::serialize(answer.json));
  EXPECT_EQ(patch(R"({"avatar":)" + in_quotes(avatar) + "}").status, 200u);
  // The same image with a host in front. The row must still hold the short form afterwards.
  EXPECT_EQ(patch(R"({"avatar":)" + in_quotes("https://chat.example" + avatar) + "}").status, 200u);
  EXPECT_EQ(column("avatar"), avatar);
  // Null means two things here: it removes an image, but for display_name it counts as not sent,
  // so the name stays.
  const auto cleared = patch(R"({"avatar":null,"header":null,"display_name":null})");
  ASSERT_EQ(cleared.status, 200u);
  EXPECT_TRUE(cleared.json.at("avatar").is_null());
  EXPECT_TRUE(cleared.json.at("header").is_null());
  EXPECT_EQ(cleared.json.at("display_name").as_string(), "  Alice A.  ");
  EXPECT_FALSE(stored(avatar));
  EXPECT_FALSE(stored(header));
  // Removing an image that is already gone is no error.
  EXPECT_EQ(patch(R"({"avatar":null})").status, 200u);
}

TEST_F(Profile, RefusalsAndWhatTheyLeaveBehind) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  // The case below puts two more characters in front, which makes 524,288, the largest size
  // allowed. It passes the size check and fails on the next one, while 524,289 characters fail on
  // size.
  const std::string exactly_max(524288 - 2, 'x');  // 524288 bytes with its quotes stripped
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // Several cases pair a valid new name with a bad image, or break one limit by as little as
  // possible: 101 characters, or 4097 pixels on one side only. The banner limit of 1.5 MB is
  // 1,572,864 characters, so one more is refused. Symbol 64 in the decoding error is the character
  // code of @.
  const Case cases[] = {
      {R"({"display_name":"Changed","avatar":")" + std::string(524289, 'a') + "\"}", 400,
       "Avatar data URL exceeds 512KB limit"},
      {R"({"display_name":"Changed","header":")" + std::string(1572865, 'a') + "\"}", 400,
       "Banner data URL exceeds 1.5MB limit"},
      {R"({"avatar":"xx)" + exactly_max + "\"}", 400, "Not a data URL"},
      {R"({"display_name":"   "})", 400, "Display name cannot be empty"},
      {R"({"display_name":")" + std::string(101, 'n') + "\"}", 400, "Display name must be at most 100 characters"},
      {R"({"avatar":"https://elsewhere.example/me.png"})", 400, "Not a data URL"},
      {R"({"avatar":""})", 400, "Not a data URL"},
      {R"({"header":)" + in_quotes(data_url("image/svg+xml", svg)) + "}", 400, "Unsupported image type"},
      {R"({"avatar":"data:image/png;base64,@@@"})", 400, "Base64 decode failed: Invalid symbol 64, offset 0."},
      {R"({"avatar":)" + in_quotes(data_url("image/png", sample_image(ImageFormat::png, 4097, 1))) + "}", 400,
       "Image dimensions exceed 4096x4096 pixels"},
      {R"({"header":)" + in_quotes(data_url("image/gif", sample_image(ImageFormat::gif, 2, 5000))) + "}", 400,
       "Image dimensions exceed 4096x4096 pixels"},
      {R"({"email":"no-at-sign"})", 400, "Invalid email address"},
  };
  // Some bodies are over a megabyte long, so a failure prints only their first 60 characters.
  for (const auto& c : cases) {
    const auto answer = patch(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(answer.error(), c.error) << c.body.substr(0, 60);
  }
  // No refused request stored its name, not even those where the name itself was valid: images are
  // checked before anything is written.
  EXPECT_EQ(column("display_name"), "Alice");
  EXPECT_EQ(column("avatar"), "data:image/png;base64,AA==");

  // The e-mail step comes after the name: a taken address leaves the name stored.
  exec("UPDATE users SET email = 'Bob@Example.com' WHERE id = 'bob'");
  const auto taken = patch(R"({"display_name":"Alice B","email":"bob@example.COM"})");
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(taken.error(), "Email unavailable");
  EXPECT_EQ(column("display_name"), "Alice B");

  // A repeated key is refused with 422 instead of letting the first or the last value win.
  EXPECT_EQ(patch("{\"display_name\":\"a\",\"display_name\":\"b\"}").status, 422u);
  EXPECT_EQ(send_json(&auth_routes::update_profile, "", "{}").status, 401u);
}

// The scheme of an address does not depend on case, so a mixed spelling must be taken as a data
// address too.
TEST_F(Profile, DataSchemeInAnyCaseIsDecoded) {
  const std::string gif = sample_image(ImageFormat::gif);
  const auto answer = patch(R"({"avatar":)" + in_quotes("DaTa:image/gif;base64," + crypto::base64_encode(gif)) + "}");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(local_bytes(std::string(answer.json.at("avatar").as_string())), gif);
}

TEST_F(Profile, NewAddressStartsVerificationAgain) {
  // The same address with other case and outer spaces is no change: it stays verified and no code
  // is made.
  exec("UPDATE users SET email = 'alice@example.com', email_verified = 1 WHERE id = 'alice'");
  ASSERT_EQ(patch(R"({"email":"  ALICE@example.com "})").status, 200u);
  EXPECT_EQ(column("email_verified"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_codes"), 0);

  // An unused code that expires far in the future, so only the change of address can retire it.
  exec("INSERT INTO email_verification_codes (id, user_id, code, expires_at) VALUES ('old', 'alice', 'x', 9999999999)");
  const auto answer = patch(R"({"email":"  New.Alice@Example.COM "})");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.json.at("email").as_string(), "new.alice@example.com");
  EXPECT_FALSE(answer.json.at("email_verified").as_bool());
  EXPECT_EQ(count("SELECT used FROM email_verification_codes WHERE id = 'old'"), 1);
  // One unused code remains, and its stored form has 64 characters. The old row cannot match,
  // since it is used by now and holds a single character.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_codes WHERE user_id = 'alice' AND used = 0 "
                  "AND length(code) = 64"),
            1);
}

TEST_F(Profile, StatusTextReachesItsAudienceOnlyWhenItChanges) {
  // Carol is reached through this friendship alone, which makes her the listener for that part of
  // the audience.
  exec("INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES ('carol', 'alice', 'accepted', '2024-01-01T00:00:00+00:00')");
  auto self = listen("alice", {});
  auto mate = listen("bob", {});       // server and conversation
  auto friend_ = listen("carol", {});  // friendship only
  // Longer than the 128 characters that are kept, so the frames below must carry the shortened
  // text.
  const std::string long_text(200, 's');

  ASSERT_EQ(patch(R"({"status_text":")" + long_text + "\"}").status, 200u);
  for (auto* listener : {self.get(), mate.get(), friend_.get()}) {
    const auto frames = listener->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("type").as_string(), "user_status_changed");
    EXPECT_EQ(frames[0].at("data").at("user_id").as_string(), "alice");
    EXPECT_EQ(frames[0].at("data").at("status_text").as_string(), std::string(128, 's'));
  }
  // Sends the 200 characters again. They shorten to the 128 already stored, so this is no change
  // and nobody gets a frame; comparing before shortening would send one each time.
  ASSERT_EQ(patch(R"({"status_text":")" + long_text + "\"}").status, 200u);
  EXPECT_TRUE(mate->frames().empty());

  // An empty text is stored as null, so the null sent afterwards changes nothing.
  const auto cleared = patch(R"({"status_text":""})");
  EXPECT_TRUE(cleared.json.at("status_text").is_null());
  const auto frames = mate->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].at("data").at("status_text").is_null());
  ASSERT_EQ(patch(R"({"status_text":null})").status, 200u);
  // Alice's listener was last read after the first change. Since then only the clearing sent a
  // frame, hence exactly one.
  EXPECT_TRUE(self->frames().size() == 1 && mate->frames().empty());
}

TEST_F(Profile, ANewNameOrPictureReachesEveryoneShownTheUser) {
  exec("INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES ('carol', 'alice', 'accepted', '2024-01-01T00:00:00+00:00')");
  auto self = listen("alice", {});
  auto mate = listen("bob", {});
  auto friend_ = listen("carol", {});
  const std::string avatar = data_url("image/png", sample_image(ImageFormat::png));

  // Name and picture change in one request, and each listener gets a single frame for both.
  ASSERT_EQ(patch(R"({"display_name":"Trail Alice","avatar":)" + in_quotes(avatar) + "}").status, 200u);
  for (auto* listener : {self.get(), mate.get(), friend_.get()}) {
    const auto frames = listener->frames();
    ASSERT_EQ(frames.size(), 1u);
    // The frame carries the picture's address, not its bytes.
    EXPECT_EQ(boost::json::serialize(frames[0]),
              R"({"type":"user_profile_changed","data":{"user_id":"alice","display_name":"Trail Alice","avatar":")" +
                  column("avatar").value_or("") + R"(","header":null}})");
  }

  // Nothing that others see changed: no frame; a removed picture is one.
  for (const std::string body : {R"({"display_name":"Trail Alice"})", R"({"status_text":"out walking"})", "{}"}) {
    // A status text has a frame type of its own and must not cause a profile frame as well.
    ASSERT_EQ(patch(body).status, 200u) << body;
    EXPECT_EQ(mate->types(), body.contains("status") ? std::vector<std::string>{"user_status_changed"}
                                                     : std::vector<std::string>{})
        << body;
  }
  // Removing the picture is a change that others see, so it is announced with a null avatar.
  ASSERT_EQ(patch(R"({"avatar":null})").status, 200u);
  const auto removed = mate->frames();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].at("data").at("avatar").is_null());
}

// Images in a real S3-compatible store on loopback.
class S3Profile : public Profile {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tovik::testing::S3TestServer::installed()) << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
    // The order matters: the store must be running before its endpoint is known, and the variables
    // must be set before Storage::from_env reads them. The public address leads to the same store,
    // so the test can fetch images from the addresses in the answers.
    s3_ = std::make_unique<tovik::testing::S3TestServer>();
    ASSERT_TRUE(s3_->started());
    set_env("BUCKET_NAME", tovik::testing::S3TestServer::bucket);
    set_env("AWS_ENDPOINT_URL_S3", s3_->endpoint());
    set_env("AWS_ACCESS_KEY_ID", tovik::testing::S3TestServer::access_key);
    set_env("AWS_SECRET_ACCESS_KEY", tovik::testing::S3TestServer::secret_key);
    set_env("S3_PUBLIC_URL", s3_->endpoint() + "/" + tovik::testing::S3TestServer::bucket);
    state_.storage = Storage::from_env();
    ASSERT_NE(state_.storage, nullptr);
    OutboundHttp::Options options;
    options.guarded = false;
    reader_ = OutboundHttp::build(options).value();
  }

  // Asks for the object at its public address. A failed request counts as not stored, just like a
  // status other than 200.
  bool stored(const std::string& url) override {
    auto answer = reader_->get(url);
    return answer && answer->status == 200;
  }

  // Owned through a pointer so that a test can stop the store halfway by resetting it.
  std::unique_ptr<tovik::testing::S3TestServer> s3_;
  std::shared_ptr<OutboundHttp> reader_;
};

// Both places keep a replaced image only until the row names its replacement, and never delete an
// image of another account that a row names.
void replaced_images_leave_no_orphans(Profile& test, const std::string& stem) {
  const std::string first = test.upload_avatar(ImageFormat::png);
  EXPECT_TRUE(is_image_named(first, stem)) << first;
  EXPECT_TRUE(test.stored(first));

  // Replaced within the same second: a new address (the old one is cached as unchanging), and the
  // old image goes.
  const std::string same_second = test.upload_avatar(ImageFormat::gif);
  // The clock has not moved, so both names share the same stem and must differ in what follows it.
  EXPECT_TRUE(is_image_named(same_second, stem)) << same_second;
  EXPECT_NE(same_second, first);
  EXPECT_TRUE(test.stored(same_second));
  EXPECT_FALSE(test.stored(first));

  // The third image gets a name with another second, 1772359205 when the clock starts at its usual
  // value, so replacement is also checked across different stems.
  test.wall_ += std::chrono::seconds(5);
  const std::string second = test.upload_avatar(ImageFormat::jpeg);
  EXPECT_NE(second, same_second);
  EXPECT_TRUE(test.stored(second));
  EXPECT_FALSE(test.stored(same_second));

  // With no replacement to wait for, removing the avatar must delete the last image too.
  ASSERT_EQ(test.patch(R"({"avatar":null})").status, 200u);
  EXPECT_FALSE(test.stored(second));
}

// Alice puts the address of bob's image into her own row and then replaces it. Her change must not
// delete the image, because bob's row still names it.
void anothers_image_is_never_deleted(Profile& test) {
  const std::string bobs = test.upload_avatar(ImageFormat::png, "bob");
  ASSERT_EQ(test.patch(R"({"avatar":)" + in_quotes(bobs) + "}").status, 200u);
  EXPECT_EQ(test.column("avatar"), bobs);
  test.wall_ += std::chrono::seconds(1);
  test.upload_avatar(ImageFormat::gif);
  EXPECT_TRUE(test.stored(bobs));
}

// Local addresses start with the path of this server's image route.
TEST_F(Profile, ReplacedImagesLeaveNoOrphans) {
  replaced_images_leave_no_orphans(*this, "/api/v1/images/avatars/alice_1772359200");
}
TEST_F(S3Profile, ReplacedImagesLeaveNoOrphans) {
  // Here the addresses start with the public address of the store; the rest of the name is the
  // same.
  replaced_images_leave_no_orphans(*this, state_.storage->public_url() + "/avatars/alice_1772359200");
}
TEST_F(Profile, AnotherAccountsImageMayBeNamedButIsNeverDeleted) { anothers_image_is_never_deleted(*this); }
TEST_F(S3Profile, AnotherAccountsImageMayBeNamedButIsNeverDeleted) { anothers_image_is_never_deleted(*this); }

// A store that is down answers a fixed text; its own description, which names where it lives, goes
// to the log once. The row keeps what it had.
TEST_F(S3Profile, AFailingStoreIsAFixedAnswerAndOneLogLine) {
  const std::string kept = upload_avatar(ImageFormat::png);
  // Stops the store only after one image is in it, so the row has a value that the failed upload
  // could damage.
  s3_.reset();
  ::testing::internal::CaptureStderr();
  const auto answer = patch(R"({"avatar":)" + in_quotes(data_url("image/png", sample_image(ImageFormat::gif))) + "}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The failure lies with the store behind this server, hence 502 and not 500.
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.error(), "Image storage is unavailable");
  EXPECT_EQ(answer.body.find("127.0.0.1"), std::string::npos) << answer.body;
  // The first and the last match are at the same place, so the text is not repeated in the log.
  // The next check demands the line with the details.
  EXPECT_EQ(log.find("Image storage is unavailable"), log.rfind("Image storage is unavailable")) << log;
  EXPECT_NE(log.find("S3 upload failed: "), std::string::npos) << log;
  // The row still names the earlier image, so a failed upload does not cost the user the old
  // picture.
  EXPECT_EQ(column("avatar"), kept);
}

}  // namespace
}  // namespace tovik::routes::testing
