/*
 * Tests uploading and downloading message attachments through the route handlers. An upload is a
 * multipart form that becomes a message row, an attachment row and the stored bytes, with the
 * attachment id as the file or object name; a download finds the row by that id, checks the
 * caller's rights to the channel and then reads the bytes. The tests compare all three places
 * after success and after refusal, since a failed upload must leave none of them behind. The first
 * fixture keeps bytes in the uploads folder; the derived one runs the same handlers with an
 * S3-compatible store and the folder as fallback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/base/storage.hpp"
#include "server/base/upload_budget.hpp"
#include "server/routes/attachments.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/routes/files_fixture.hpp"
#include "tests/support/multipart_body.hpp"

namespace tovik::routes::testing {
namespace {

namespace at = routes::attachments;
using tovik::testing::MultipartBody;

// Every byte value, CR LF pairs and boundary-like text: bytes that must come back unchanged.
std::string awkward_bytes() {
  std::string bytes;
  // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
  // would not end.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes + "\r\n--not-the-boundary\r\n\r\n--" + std::string(3000, 'z') + "\r\n";
}

class Attachments : public FilesTest {
 protected:
  // Sends a well-formed form; upload_raw below takes body and type separately, so that tests can
  // send broken ones.
  Answer upload(const std::string& user, const std::string& channel, const MultipartBody& form) {
    return upload_raw(user, channel, form.finish(), form.content_type());
  }
  Answer upload_raw(const std::string& user, const std::string& channel, std::string body, std::string type) {
    return send(&at::upload_file, user, {{channel}, {}, std::move(body), std::move(type), {}});
  }
  Answer download(const std::string& user, const std::string& id) {
    return send(&at::download_file, user, {{id}, {}, std::nullopt, {}, {}});
  }
  static MultipartBody file_form(std::string_view bytes = "hello", std::optional<std::string_view> name = "a.txt") {
    MultipartBody form;
    form.file("file", name, bytes);
    return form;
  }

  // Counts the entries directly in the uploads folder. The folder must exist, or the iterator
  // throws.
  std::size_t stored_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(state_.uploads_dir)) ++n;
    return n;
  }
  // Files are named by attachment id alone. A missing file reads as an empty string, so compare
  // the result with content that is not empty.
  std::string file_bytes(const std::string& id) const {
    std::ifstream in(std::filesystem::path(state_.uploads_dir) / id, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The attachment of an upload answer.
  static const boost::json::object& attachment_of(const Answer& answer) {
    // The reference points into the answer, which must therefore outlive it. With a temporary
    // answer, use the result within the same expression.
    return answer.json.at("attachments").as_array().at(0).as_object();
  }
  // Nothing of a refused upload remains.
  void expect_nothing_stored(const char* why) {
    // Expects no messages at all, so it suits only tests that have not seeded any.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0) << why;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0) << why;
    EXPECT_EQ(stored_files(), 0u) << why;
  }
};

// Within the budget, past it, and again once the window has slid past the earlier uploads.
TEST_F(Attachments, UploadsPastTheUsersBudgetAreRefusedBeforeAnythingIsStored) {
  // Starts well past the clock's zero point, so looking back over a one-hour window stays in
  // positive time.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  // The lambda holds a reference to now, so adding to the variable later moves the handler's
  // clock. No upload may run after now has gone out of scope.
  state_.clock.monotonic = [&] { return now; };
  // Ten bytes per hour: the first six fit, the second six would make twelve. Only the file's bytes
  // can be counted here, since the form around them is longer than ten by itself.
  state_.upload_budget = std::make_shared<UploadBudget>(10, std::chrono::seconds(3600));

  ASSERT_EQ(upload("alice", "general", file_form("123456")).status, 201u);
  const auto refused = upload("alice", "general", file_form("123456"));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), UploadBudget::refusal_text);
  // The clock has not moved since the first upload, so the whole window is still to wait.
  EXPECT_EQ(header("retry-after"), "3600");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_EQ(upload("bob", "general", file_form("123456")).status, 201u) << "each user has his own budget";

  // Moves exactly one window ahead: an upload that is precisely 3600 seconds old no longer counts.
  now += std::chrono::seconds(3600);
  EXPECT_EQ(upload("alice", "general", file_form("123456")).status, 201u);
  // Two files from alice and one from bob; the refused upload added none.
  EXPECT_EQ(stored_files(), 3u);
}

TEST_F(Attachments, FileAloneBecomesAMessageWithItsBytesStored) {
  // The listener has to be in place before the upload, or the frame it should receive would be
  // missed.
  auto bob = listen("bob", {"general"});
  const std::string bytes = awkward_bytes();
  const auto answer = upload("alice", "general", file_form(bytes, "notes.bin"));
  ASSERT_EQ(answer.status, 201u) << answer.body;

  EXPECT_EQ(text(answer.json.at("author_id")), "alice");
  EXPECT_EQ(text(answer.json.at("author_name")), "Alice");
  EXPECT_EQ(text(answer.json.at("content")), "");
  EXPECT_EQ(text(answer.json.at("nonce")), "");
  EXPECT_EQ(answer.json.at("sequence").as_int64(), 1);
  EXPECT_TRUE(answer.json.at("reply_to_id").is_null());
  EXPECT_FALSE(answer.json.as_object().contains("poll"));
  const auto& attachment = attachment_of(answer);
  EXPECT_EQ(text(attachment.at("filename")), "notes.bin");
  EXPECT_EQ(text(attachment.at("content_type")), "application/octet-stream");
  EXPECT_EQ(attachment.at("size").as_int64(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(attachment.at("width").is_null());
  EXPECT_TRUE(attachment.at("height").is_null());
  EXPECT_FALSE(attachment.at("encrypted").as_bool());

  const std::string id = text(attachment.at("id"));
  EXPECT_EQ(file_bytes(id), bytes);
  // The join proves that the attachment points to its message and that both rows carry the same
  // timestamp, besides the right uploader and channel.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id "
                  "WHERE a.created_at = m.created_at AND a.uploader_id = 'alice' AND a.channel_id = 'general'"),
            1);
  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0].at("type")), "new_message");
  // Listeners get exactly the object that the uploader got as the answer, so a change to one has
  // to be made to the other.
  EXPECT_EQ(frames[0].at("data"), answer.json);

  const auto fetched = download("bob", id);
  ASSERT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, bytes);
}

TEST_F(Attachments, FieldsAsTheLastPartOfEachNameLeftThem) {
  // The seeded message is addressed below as general-m1, its channel and sequence number joined.
  insert_message("general", "bob", 1, "first");
  MultipartBody form;
  // Several names are repeated on purpose. Of the two file parts the later one is stored, six
  // bytes with no name of its own, hence "unnamed". The surrounding spaces in width and encrypted
  // are trimmed before parsing, and the unknown field is passed over.
  form.field("content", "sealed-text")
      .field("nonce", "n0nce")
      .field("mime_type", "image/png")
      .field("width", " 640 ")
      .field("height", "480")
      .field("height", "480px")
      .field("encrypted", "  TRUE ")
      .field("reply_to_id", "general-m1")
      .field("reply_to_id", "")
      .field("unknown", "ignored")
      .file("file", "first.png", "one")
      .file("file", std::nullopt, "second");
  const auto answer = upload("alice", "general", form);
  ASSERT_EQ(answer.status, 201u) << answer.body;
  EXPECT_EQ(text(answer.json.at("content")), "sealed-text");
  EXPECT_EQ(text(answer.json.at("nonce")), "n0nce");
  EXPECT_EQ(text(answer.json.at("reply_to_id")), "general-m1");
  EXPECT_EQ(text(answer.json.at("reply_preview").at("content")), "first");
  const auto& attachment = attachment_of(answer);
  EXPECT_EQ(text(attachment.at("filename")), "unnamed");
  EXPECT_EQ(attachment.at("size").as_int64(), 6);
  // The type comes from the mime_type field, not from the file name or the bytes, which are plain
  // text here.
  EXPECT_EQ(text(attachment.at("content_type")), "image/png");
  EXPECT_EQ(attachment.at("width").as_int64(), 640);
  EXPECT_TRUE(attachment.at("height").is_null()) << "a later value that does not parse clears the earlier one";
  EXPECT_TRUE(attachment.at("encrypted").as_bool());
  EXPECT_EQ(file_bytes(text(attachment.at("id"))), "second");
}

TEST(UploadFields, DimensionsAndFlags) {
  // After trimming, the whole text must be one decimal number that fits a signed 32-bit integer.
  // Both ends of the range are accepted, and a number beyond it gives no value instead of being
  // clamped. One sign is allowed, so "+7" is 7 but "+-1" is nothing; negative values pass.
  const std::pair<const char*, std::optional<std::int32_t>> dimensions[] = {
      {"640", 640}, {" 640 ", 640}, {"-5", -5}, {"+7", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"640px", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
      {"1.5", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [input, expected] : dimensions) EXPECT_EQ(at::parse_dimension(input), expected) << input;
}

TEST_F(Attachments, EncryptedFlagValues) {
  // After trimming, only "1" and "true" in any letter case count as set. Other values do not
  // refuse the upload; they store the file as not encrypted.
  const std::pair<const char*, bool> flags[] = {{"1", true}, {"true", true}, {" TRUE ", true}, {"tRuE", true},
                                                {"yes", false}, {"0", false}, {"", false}, {"1 1", false}};
  for (const auto& [value, expected] : flags) {
    MultipartBody form;
    form.field("encrypted", value).file("file", "x", "x");
    const auto answer = upload("alice", "general", form);
    ASSERT_EQ(answer.status, 201u) << value;
    EXPECT_EQ(attachment_of(answer).at("encrypted").as_bool(), expected) << value;
  }
}

TEST_F(Attachments, RefusedUploadsStoreNothing) {
  // A hand-written part with boundary b, left open at the end, so that the cases below can break
  // off the body at a chosen point.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  const std::string ok_type = "multipart/form-data; boundary=b";
  MultipartBody no_file;
  no_file.field("content", "text only");
  MultipartBody long_content = file_form();
  // One byte past the limit of 12000; the exact limit is tried at the end of this test.
  long_content.field("content", std::string(12001, 'c'));
  MultipartBody crlf_type = file_form();
  // The type is later sent as a response header, where a line break would begin a new header. The
  // tab in the next form is refused for the same field.
  crlf_type.field("mime_type", "text/html\r\nSet-Cookie: x=1");
  MultipartBody tab_type = file_form();
  tab_type.field("mime_type", "text/plain\t");
  MultipartBody other_channel_reply = file_form();
  // This message exists, but in another channel, so the refusal comes from the channel check and
  // not from a missing row.
  other_channel_reply.field("reply_to_id", "hidden-m1");
  MultipartBody spaces_reply = file_form();
  spaces_reply.field("reply_to_id", " general-m1 ");
  insert_message("hidden", "mod", 1);

  // An empty error marks the two cases where no boundary can be had; their answer is plain text
  // and is compared as a whole. A body cut off inside the file is reported as a file that could
  // not be read, while one cut off in a later field is a parse failure, even though the file
  // before it was complete.
  const struct {
    std::string body;
    std::string type;
    unsigned status;
    std::string error;
  } cases[] = {
      {"x", "application/json", 400, ""},
      {"x", "multipart/form-data", 400, ""},
      {no_file.finish(), no_file.content_type(), 400, "No file provided"},
      {long_content.finish(), long_content.content_type(), 400, "Message content exceeds 12000 bytes"},
      {crlf_type.finish(), crlf_type.content_type(), 400, "Invalid mime_type"},
      {tab_type.finish(), tab_type.content_type(), 400, "Invalid mime_type"},
      {other_channel_reply.finish(), other_channel_reply.content_type(), 400, "Reply target not found in this channel"},
      {spaces_reply.finish(), spaces_reply.content_type(), 400, "Reply target not found in this channel"},
      {head + "cut inside the file", ok_type, 400, "Failed to read file"},
      {head + "x\r\n--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\ncut", ok_type, 400,
       "Failed to parse multipart data"},
      {head + "x\r\n--b\r\nContent-Disposition: form-data\r\n\r\nno name\r\n--b--", ok_type, 400,
       "Failed to parse multipart data"},
      {"--other\r\n\r\n", ok_type, 400, "Failed to parse multipart data"},
      {"", ok_type, 400, "Failed to parse multipart data"},
  };
  for (const auto& c : cases) {
    const auto answer = upload_raw("alice", "general", c.body, c.type);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
    if (!c.error.empty()) EXPECT_EQ(answer.error(), c.error) << c.body.substr(0, 80);
    else EXPECT_EQ(answer.body, "Invalid `boundary` for `multipart/form-data` request");
  }
  // The helper for empty tables cannot be used here because of the seeded message, so the three
  // places are checked one by one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1) << "only the seeded message";
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(stored_files(), 0u);

  // Exactly 12000 bytes are accepted, which makes the limit inclusive.
  MultipartBody exact = file_form();
  exact.field("content", std::string(12000, 'c'));
  EXPECT_EQ(upload("alice", "general", exact).status, 201u);
}

TEST_F(Attachments, BodiesTheTransportCouldNotBufferAreRefused) {
  // Passes no body, only the reason why the transport has none. The handler must turn that reason
  // into the same JSON errors that a cut-off file or a malformed form would give.
  const auto unbuffered = [&](http::BodyError error) {
    return send(&at::upload_file, "alice", {{"general"}, {}, std::nullopt, "multipart/form-data; boundary=b", {}, error});
  };
  EXPECT_EQ(unbuffered(http::BodyError::too_large).body, R"({"error":"Failed to read file"})");
  EXPECT_EQ(unbuffered(http::BodyError::unreadable).body, R"({"error":"Failed to parse multipart data"})");
  expect_nothing_stored("unbuffered bodies");
}

TEST_F(Attachments, AccessIsCheckedBeforeTheBody) {
  // Someone outside a conversation gets the same 404 as for a channel that does not exist, so the
  // answer does not reveal it. In a server channel, missing membership and missing permission have
  // separate texts.
  const struct {
    std::string user;
    std::string channel;
    unsigned status;
    std::string error;
  } refused[] = {
      {"mute", "general", 403, "Missing permission"},
      {"alice", "hidden", 403, "Missing permission"},
      {"carol", "general", 403, "Not a member of this server"},
      {"carol", "blocked", 403, "This direct message is blocked"},
      {"owner", "dm", 404, "Channel not found"},
      {"alice", "nowhere", 404, "Channel not found"},
  };
  for (const auto& c : refused) {
    // The body would fail to parse, so receiving the access error instead of a 400 shows that
    // rights are checked first.
    const auto answer = upload_raw(c.user, c.channel, "not a multipart body at all", "multipart/form-data; boundary=b");
    EXPECT_EQ(answer.status, c.status) << c.user << " in " << c.channel;
    EXPECT_EQ(answer.error(), c.error) << c.user << " in " << c.channel;
  }
  EXPECT_EQ(upload_raw("", "general", file_form().finish(), file_form().content_type()).status, 401u);
  expect_nothing_stored("refused callers");

  EXPECT_EQ(upload("bob", "dm", file_form()).status, 201u) << "a conversation needs no permission bits";
  EXPECT_EQ(upload("mod", "hidden", file_form()).status, 201u);
}

TEST_F(Attachments, FailedTransactionsRemoveTheBytes) {
  // Each trigger makes one insert abort in the database, which tests the undoing of both rows and
  // the stored file without a special hook in the handler.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'no'); END",
       "Failed to create attachment record"},
      {"CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END", "Failed to create message"},
  };
  for (const auto& [trigger, error] : cases) {
    exec(trigger);
    const auto answer = upload("alice", "general", file_form());
    EXPECT_EQ(answer.status, 500u) << error;
    EXPECT_EQ(answer.error(), error);
    expect_nothing_stored(error);
    // Must go before the next round: the second trigger has the same name, and the first would
    // otherwise still refuse attachments.
    exec("DROP TRIGGER refuse");
  }

  // The parent folder does not exist, so writing the file fails. Only the message rows are checked
  // afterwards, since listing this folder would throw.
  state_.uploads_dir = (dir_ / "missing" / "folder").string();
  EXPECT_EQ(upload("alice", "general", file_form()).error(), "Failed to save file");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Attachments, DownloadHeadersAndRights) {
  // Uploads a small file under the given name and type and returns its id, so each row of the
  // table below can be downloaded again.
  const auto stored = [&](const std::string& name, const std::string& type) {
    std::string quoted;  // the name as a quoted string: quotes and backslashes escaped
    for (const char c : name) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    MultipartBody form;
    form.field("mime_type", type).file("file", quoted, "bytes");
    const auto answer = upload("alice", "general", form);
    EXPECT_EQ(answer.status, 201u) << answer.body;
    return text(attachment_of(answer).at("id"));
  };
  // Types that begin with "image/" in any letter case are shown inline, except SVG, which is
  // always offered as a download, with or without parameters. Quotes, semicolons, backslashes and
  // control characters are removed from the name, while other UTF-8 text stays: a"b;c\d, a control
  // character and e.txt become abcde.txt. That literal is split before the e because it would
  // otherwise be read as another hex digit.
  const struct {
    std::string name;
    std::string type;
    std::string disposition;
  } cases[] = {
      {"cat.png", "image/png", "inline; filename=\"cat.png\""},
      {"a.gif", "image/", "inline; filename=\"a.gif\""},
      {"up.png", "IMAGE/PNG", "inline; filename=\"up.png\""},
      {"d.svg", "image/svg+xml", "attachment; filename=\"d.svg\""},
      {"d.svg", "image/svg+xml; charset=utf-8", "attachment; filename=\"d.svg\""},
      {"d.svg", "Image/SVG+XML", "attachment; filename=\"d.svg\""},
      {"img", "image", "attachment; filename=\"img\""},
      {"page.html", "text/html", "attachment; filename=\"page.html\""},
      {"x", "", "attachment; filename=\"x\""},
      {"a\"b;c\\d\xc2\x85" "e.txt", "text/plain", "attachment; filename=\"abcde.txt\""},
      {"\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9.txt", "text/plain", "attachment; filename=\"\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9.txt\""},
      {"\";\\", "text/plain", "attachment; filename=\"\""},
  };
  for (const auto& c : cases) {
    const std::string id = stored(c.name, c.type);
    // Bob did not upload the file; being allowed to see the channel is enough.
    const auto answer = download("bob", id);
    ASSERT_EQ(answer.status, 200u) << c.type;
    EXPECT_EQ(answer.body, "bytes");
    EXPECT_EQ(header("content-type"), c.type);
    EXPECT_EQ(header("content-disposition"), c.disposition) << c.type;
    EXPECT_EQ(header("x-content-type-options"), "nosniff");
    EXPECT_EQ(header("content-security-policy"), "sandbox");
    EXPECT_EQ(header("cache-control"), "");
  }

  const std::string id = stored("secret.txt", "text/plain");
  EXPECT_EQ(download("carol", id).error(), "Not a member of this server");
  EXPECT_EQ(download("", id).status, 401u);
  // Denies the view bit to the role mods only, so mod loses access while bob's requests below
  // still pass the check.
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('general', 'mods', 0, 1)");
  EXPECT_EQ(download("mod", id).error(), "Missing permission") << "losing VIEW_CHANNEL closes old files too";
  EXPECT_EQ(download("bob", "missing-id").error(), "Attachment not found");
  // The row stays and only the bytes go, which gives a different text from an id that has no row.
  std::filesystem::remove(std::filesystem::path(state_.uploads_dir) / id);
  EXPECT_EQ(download("bob", id).error(), "File not found");
  // Has to come last, since no attachment can be looked up once the table is gone.
  exec("DROP TABLE attachments");
  EXPECT_EQ(download("bob", id).error(), "Database error");
}

TEST_F(Attachments, StoredTypesThatCannotBeHeadersAreNotWritten) {
  const auto answer = upload("alice", "general", file_form("<script>", "x.html"));
  const std::string id = text(attachment_of(answer).at("id"));
  // Writes the line break straight into the row because the upload route refuses such a type.
  exec("UPDATE attachments SET content_type = 'image/png' || char(13) || char(10) || 'x: y' WHERE id = '" + id + "'");
  const auto fetched = download("bob", id);
  ASSERT_EQ(fetched.status, 200u);
  // The replacement type also decides the disposition: although the stored value begins with
  // image/png, the file is offered as a download.
  EXPECT_EQ(header("content-type"), "application/octet-stream");
  EXPECT_EQ(header("content-disposition"), "attachment; filename=\"x.html\"");
}

// The same routes with the bytes in a real S3-compatible store on loopback.
class S3Attachments : public Attachments {
 protected:
  // The preparation is here and not in a constructor because the ASSERT macros return from the
  // function, which a constructor does not allow. When one fails, the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(tovik::testing::S3TestServer::installed()) << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
    s3_ = std::make_unique<tovik::testing::S3TestServer>();
    ASSERT_TRUE(s3_->started());
    set_env("BUCKET_NAME", tovik::testing::S3TestServer::bucket);
    set_env("AWS_ENDPOINT_URL_S3", s3_->endpoint());
    set_env("AWS_ACCESS_KEY_ID", tovik::testing::S3TestServer::access_key);
    set_env("AWS_SECRET_ACCESS_KEY", tovik::testing::S3TestServer::secret_key);
    set_env("S3_PUBLIC_URL", s3_->endpoint() + "/" + tovik::testing::S3TestServer::bucket);
    // The store reads its settings from the environment, so all of them must be set before this
    // call.
    state_.storage = Storage::from_env();
    ASSERT_NE(state_.storage, nullptr);
  }
  // Owned by the test, so resetting it in the middle of a test takes the store away while the
  // handler still holds its client.
  std::unique_ptr<tovik::testing::S3TestServer> s3_;
};

TEST_F(S3Attachments, BytesGoToAPrivateObjectAndComeBackByteForByte) {
  const std::string bytes = awkward_bytes();
  MultipartBody form;
  form.field("mime_type", "image/png").field("encrypted", "1").file("file", "sealed.png", bytes);
  const auto answer = upload("alice", "general", form);
  ASSERT_EQ(answer.status, 201u) << answer.body;
  const std::string id = text(attachment_of(answer).at("id"));
  EXPECT_EQ(stored_files(), 0u) << "nothing in the uploads folder";
  // Records that a matching request was found; without it the checks inside the loop would pass on
  // a log with no upload in it.
  bool put = false;
  for (const auto& line : s3_->request_log())
    if (line.find("\"method\":\"PUT\"") != std::string::npos && line.find("/attachments/" + id) != std::string::npos) {
      put = true;
      // The object must be written without a public access setting, because downloads are meant to
      // pass the rights check of the route.
      EXPECT_EQ(line.find("public-read"), std::string::npos) << line;
      EXPECT_NE(line.find("\"content_type\":\"image/png\""), std::string::npos) << line;
    }
  EXPECT_TRUE(put);

  const auto fetched = download("bob", id);
  ASSERT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_EQ(header("content-disposition"), "inline; filename=\"sealed.png\"");

  // Removes the object but keeps the row, then puts other bytes under the same name in the folder,
  // so the answer shows which place was read.
  ASSERT_TRUE(state_.storage->delete_attachment(id));
  std::ofstream(std::filesystem::path(state_.uploads_dir) / id, std::ios::binary) << "from the folder";
  EXPECT_EQ(download("bob", id).body, "from the folder") << "a missing object falls back to the uploads folder";
}

// Only the store's word that it has no such object, with no file in the folder either, is "File not
// found"; a store that fails is a 502 with a fixed text and its description in the log once.
TEST_F(S3Attachments, AFailingStoreIsNotAMissingFile) {
  const std::string id = text(attachment_of(upload("alice", "general", file_form())).at("id"));
  // The store is still running here and can say that the object is gone, which is the plain
  // 404-like case to compare with the failure below.
  ASSERT_TRUE(state_.storage->delete_attachment(id));
  EXPECT_EQ(download("bob", id).error(), "File not found");

  // Stops the server, so the next download cannot learn whether the object exists.
  s3_.reset();
  ::testing::internal::CaptureStderr();
  const auto answer = download("bob", id);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.error(), "File storage is unavailable");
  // The store's loopback address must stay out of the answer; the description of the failure
  // belongs in the log.
  EXPECT_EQ(answer.body.find("127.0.0.1"), std::string::npos) << answer.body;
  // Equal first and last positions mean that the text occurs no more than once.
  EXPECT_EQ(log.find("File storage is unavailable"), log.rfind("File storage is unavailable")) << log;
  EXPECT_NE(log.find("S3 attachment download failed: "), std::string::npos) << log;

  // With the store still down, a file in the folder is served instead of the 502.
  std::ofstream(std::filesystem::path(state_.uploads_dir) / id, std::ios::binary) << "from the folder";
  EXPECT_EQ(download("bob", id).body, "from the folder") << "a file kept before the store was configured";
}

TEST_F(S3Attachments, FailedTransactionRemovesTheObject) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(upload("alice", "general", file_form()).error(), "Failed to create attachment record");
  std::size_t puts = 0, deletes = 0;
  for (const auto& line : s3_->request_log()) {
    // Each comparison adds 0 or 1 to the count, and only requests for attachment objects are
    // counted.
    puts += line.find("\"method\":\"PUT\"") != std::string::npos && line.find("/attachments/") != std::string::npos;
    deletes += line.find("\"method\":\"DELETE\"") != std::string::npos && line.find("/attachments/") != std::string::npos;
  }
  EXPECT_EQ(puts, 1u);
  // One write and one removal show that the object was really stored before the insert failed and
  // was then taken back.
  EXPECT_EQ(deletes, 1u);
  expect_nothing_stored("rolled back");
}

}  // namespace
}  // namespace tovik::routes::testing
