/*
 * Exercises the soundboard routes end to end: uploading, listing, editing, downloading and
 * deleting short clips, first with the bytes in the uploads folder and then in an S3-compatible
 * store. The fixture's helpers turn a user, an id and a form into one request, and each test
 * compares the answer with the database rows, the stored files and the events a listening member
 * receives. The round trip itself is written once and run against both stores. Reading a
 * listener's events also empties it, so the order of reads within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/base/storage.hpp"
#include "server/routes/servers.hpp"
#include "server/routes/soundboard.hpp"
#include "tests/base/support/s3_test_server.hpp"
#include "tests/routes/files_fixture.hpp"
#include "tests/support/multipart_body.hpp"

namespace tovik::routes::testing {
namespace {

namespace sb = routes::soundboard;
using tovik::testing::MultipartBody;

// A short tone made by sox in the given container ("wav", "ogg", "flac").
std::string tone(const std::filesystem::path& dir, const std::string& format) {
  const auto path = dir / ("tone." + format);
  const std::string command = "sox -q -n -r 8000 -c 1 '" + path.string() + "' synth 0.05 sine 440";
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns a string. If sox fails, the test goes on with whatever bytes could
  // be read and is reported as failed.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The start of a WebM file as browsers record it: an EBML header with the "webm" document type.
const std::string webm_head("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"
                            "\x42\x82\x84webm\x42\x87\x81\x04\x42\x85\x81\x02", 36);

// Scene for the clip routes: bob holds a role that lets him manage sounds, alice is a plain member
// without it, and carol is outside the server. The owner needs no role. Helpers return the route's
// answer without checking it, so every test states the status or error it expects.
class Soundboard : public FilesTest {
 protected:
  Soundboard() {
    exec(R"sql(
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at)
        VALUES ('djs', 's', 'djs', 8192, 3, 0, '2024-01-01T00:00:00+00:00');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('bob', 's', 'djs');
    )sql");
    // One WAV clip is made up front, as most tests only need some valid audio; those that care
    // about the format make their own.
    wav_ = tone(dir_, "wav");
  }

  // The body is finished on a copy, so a const form, such as one from a case table, can be passed
  // in and stays unfinished. The content type comes from the original form and must still describe
  // the copy's body.
  Answer upload(const std::string& user, const MultipartBody& form, const std::string& server = "s") {
    MultipartBody copy = form;
    return send(&sb::create_sound, user, {{server}, {}, copy.finish(), form.content_type(), {}});
  }
  // The file is always called clip.bin, which gives no hint of its audio format, so the types the
  // tests expect have to agree with the bytes.
  static MultipartBody clip(const std::string& bytes, const std::string& name = "Airhorn",
                            const std::string& emoji = "📯") {
    MultipartBody form;
    form.field("name", name).field("emoji", emoji).file("file", "clip.bin", bytes);
    return form;
  }
  Answer edit(const std::string& user, const std::string& id, const std::string& body) {
    return send_json(&sb::update_sound, user, body, {id});
  }
  Answer remove(const std::string& user, const std::string& id) {
    return send(&sb::delete_sound, user, {{id}, {}, std::nullopt, {}, {}});
  }
  Answer download(const std::string& user, const std::string& id) {
    return send(&sb::download_audio, user, {{id}, {}, std::nullopt, {}, {}});
  }
  Answer list(const std::string& user) { return send(&sb::list_sounds, user, {{"s"}, {}, std::nullopt, {}, {}}); }

  // Fills the table without storing any audio, which keeps the file counts down to real uploads.
  // The ids start at row0 on each call, so a test should call this once.
  void add_rows(int count) {
    for (int i = 0; i < count; ++i) {
      exec("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, created_by, created_at) VALUES ('"
           "row" + std::to_string(i) + "', 's', 'n', 'e', 'audio/ogg', 'owner', '2024-01-01T00:00:00+00:00')");
    }
  }
  // Counts the direct entries of the uploads folder, without descending into subfolders.
  std::size_t stored_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(state_.uploads_dir),
                                                  std::filesystem::directory_iterator()));
  }

  // Upload, list, download and delete through whichever store the state has.
  void round_trip() {
    // The listener has to be in place before the upload, or the announcement would go out with
    // nobody to record it.
    auto member = listen("alice", {}, {"s"});
    const std::string ogg = tone(dir_, "ogg");
    const auto created = upload("bob", clip(ogg));
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = text(created.json.at("id"));
    EXPECT_EQ(created.json.at("content_type"), "audio/ogg");
    // The form sent neither gain: the volume then starts at 1.0, while the normalisation gain
    // stays null instead of taking a number.
    EXPECT_EQ(created.json.at("volume_gain").to_number<double>(), 1.0);
    EXPECT_TRUE(created.json.at("norm_gain").is_null());
    EXPECT_EQ(member->types(), std::vector<std::string>{"soundboard_updated"});

    const auto listed = list("alice");
    ASSERT_EQ(listed.status, 200u);
    // Comparing the whole object holds the list and the creation answer to the same fields and
    // values.
    EXPECT_EQ(listed.json.at(0), created.json);

    const auto fetched = download("alice", id);
    ASSERT_EQ(fetched.status, 200u);
    EXPECT_EQ(fetched.body, ogg);
    // The header checks belong to the latest response, so they must stand before the next request
    // is sent.
    EXPECT_EQ(header("content-type"), "audio/ogg");
    EXPECT_EQ(header("x-content-type-options"), "nosniff");
    EXPECT_EQ(header("cache-control"), "private, max-age=86400");
    EXPECT_EQ(download("carol", id).error(), "Not a member of this server");

    EXPECT_EQ(remove("bob", id).status, 204u);
    // The upload's event was already taken out by the earlier read, so the single frame left is
    // the one for the deletion.
    EXPECT_EQ(member->frames().size(), 1u);
    EXPECT_EQ(download("alice", id).error(), "Sound not found");
    // Holds for both stores: with the folder the deletion has emptied it, and with object storage
    // the bytes must not have stayed there.
    EXPECT_EQ(stored_files(), 0u);
  }

  std::string wav_;
};

TEST_F(Soundboard, ClipsTravelThroughTheUploadsFolder) { round_trip(); }

TEST_F(Soundboard, UploadRefusals) {
  MultipartBody no_file;
  no_file.field("name", "n").field("emoji", "e");
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // 33 bytes are the 8 of the PNG signature and the 25 of the whole IHDR chunk.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::string big = wav_;
  // One byte over 1 MiB, which is 1,048,576 bytes. The zeros go after a valid WAV start, so the
  // size is the only thing wrong with this clip.
  big.resize(1'048'577, '\0');
  const struct {
    const char* name;
    std::string user;
    std::string server;
    MultipartBody form;
    unsigned status;
    std::string error;
  } cases[] = {
      {"member", "alice", "s", clip(wav_), 403, "Missing permission"},
      {"outsider", "carol", "s", clip(wav_), 403, "Not a member of this server"},
      {"no server", "owner", "none", clip(wav_), 404, "Server not found"},
      {"no file", "owner", "s", no_file, 400, "No file provided"},
      {"blank name", "owner", "s", clip(wav_, "  "), 400, "Sound name cannot be empty"},
      {"blank emoji", "owner", "s", clip(wav_, "n", " \t "), 400, "An emoji is required"},
      {"image", "owner", "s", clip(png), 400, "File must be an audio clip"},
      {"too large", "owner", "s", clip(big), 413, "Sound too large (max 1MB)"},
  };
  for (const auto& c : cases) {
    const auto answer = upload(c.user, c.form, c.server);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Checked once after all the cases, so a single refusal that left a row or a file behind would
  // show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM soundboard_sounds"), 0);
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(Soundboard, FormFieldsAreReadCutAndClamped) {
  std::string exact = wav_;
  // Exactly 1 MiB, the largest size accepted; together with the 1,048,577 bytes refused above it
  // pins both sides of the limit.
  exact.resize(1'048'576, '\0');
  // Durations are held between 0 and 5000 and gains between 0.1 and 8.0: "-5" becomes 0, "12000"
  // becomes 5000, "0.01" becomes 0.1 and "20" becomes 8.0. Text that does not parse is not an
  // error: " 100" with its leading space gives 0 and an empty gain gives null, while "+250" is
  // read as 250.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string content_type;
    std::int64_t duration_ms;
    std::optional<double> norm_gain;
  } cases[] = {
      {"negative", wav_, {{"duration_ms", "-5"}, {"norm_gain", "0.01"}}, "audio/x-wav", 0, 0.1},
      {"too long", wav_, {{"duration_ms", "12000"}, {"norm_gain", "20"}}, "audio/x-wav", 5000, 8.0},
      {"spaced", wav_, {{"duration_ms", " 100"}, {"norm_gain", ""}}, "audio/x-wav", 0, std::nullopt},
      {"signed", wav_, {{"duration_ms", "+250"}, {"norm_gain", "1.5"}}, "audio/x-wav", 250, 1.5},
      {"absent", exact, {}, "audio/x-wav", 0, std::nullopt},
      {"webm", webm_head, {}, "audio/webm", 0, std::nullopt},
      {"flac", tone(dir_, "flac"), {}, sniff_media_type(tone(dir_, "flac")), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The name must come back with its outer spaces, as blanks only count when nothing else is
    // there. The emoji is longer than what is kept, and it has to be cut between whole characters,
    // not inside the four bytes of one.
    MultipartBody form = clip(c.bytes, "  Spaced name ", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀");
    for (const auto& [name, value] : c.fields) form.field(name, value);
    const auto answer = upload("owner", form);
    ASSERT_EQ(answer.status, 201u) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json.at("content_type"), c.content_type.c_str()) << c.name;
    EXPECT_EQ(answer.json.at("duration_ms"), c.duration_ms) << c.name;
    if (c.norm_gain) EXPECT_DOUBLE_EQ(answer.json.at("norm_gain").to_number<double>(), *c.norm_gain) << c.name;
    else EXPECT_TRUE(answer.json.at("norm_gain").is_null()) << c.name;
    EXPECT_EQ(answer.json.at("name"), "  Spaced name ") << c.name;
    EXPECT_EQ(answer.json.at("emoji"), "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀") << c.name;
    ASSERT_EQ(remove("owner", text(answer.json.at("id"))).status, 204u);
  }
  // The flac row takes its expected type from the sniffer itself, so this line makes sure that the
  // type is at least an audio one.
  EXPECT_TRUE(sniff_media_type(tone(dir_, "flac")).starts_with("audio/"));
}

TEST_F(Soundboard, TwentyFourClipsAtMost) {
  // 23 rows and one real upload make 24, so the last free place can still be used and the next
  // request is refused.
  add_rows(23);
  ASSERT_EQ(upload("owner", clip(wav_)).status, 201u);
  const auto refused = send(&sb::create_sound, "owner",
                            {{"s"}, {}, std::string("not multipart at all"), clip(wav_).content_type(), {}});
  EXPECT_EQ(refused.status, 409u) << "refused before the body is read";
  EXPECT_EQ(refused.error(), "This server has reached the maximum number of soundboard sounds");
  EXPECT_EQ(stored_files(), 1u);
}

TEST_F(Soundboard, ClipLimitHoldsForParallelUploads) {
  // 20 rows leave four places for eight simultaneous uploads. If counting and inserting could
  // interleave, several uploads would see the same free place and the total would pass 24.
  add_rows(20);
  // Atomic because the threads below add to them at the same time; they are compared only after
  // all threads are joined.
  std::atomic<int> created{0}, full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto answer = upload("owner", clip(wav_));
      if (answer.status == 201u) ++created;
      if (answer.status == 409u) ++full;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created, 4);
  EXPECT_EQ(full, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM soundboard_sounds"), 24);
  EXPECT_EQ(stored_files(), 4u) << "refused uploads leave no bytes behind";
}

TEST_F(Soundboard, EditsAreCheckedWholeBeforeAnyWrite) {
  const auto created = upload("owner", clip(wav_));
  ASSERT_EQ(created.status, 201u);
  const std::string id = text(created.json.at("id"));
  // Registered after the upload, so the creation's event is not among those counted below.
  auto member = listen("alice", {}, {"s"});

  const auto unchanged = edit("bob", id, "{}");
  EXPECT_EQ(unchanged.status, 200u);
  EXPECT_EQ(unchanged.json, created.json);
  EXPECT_EQ(member->types(), std::vector<std::string>{}) << "nothing changed, nothing announced";

  // The name is valid and the emoji is not, so a route that wrote field by field would already
  // have stored the new name.
  const auto refused = edit("bob", id, R"({"name":"Renamed","emoji":"  "})");
  EXPECT_EQ(refused.error(), "An emoji is required");
  EXPECT_EQ(list("alice").json.at(0).at("name"), "Airhorn") << "a refused edit writes nothing";

  // The rows depend on their order: the last one sends a null gain, which leaves the 0.1 of the
  // row before it in place. Volume is held between 0 and 2, so 3.5 becomes 2.0 and -1 becomes 0.0.
  const struct {
    const char* body;
    double volume;
    double norm_gain;
  } clamps[] = {
      {R"({"volume":3.5,"norm_gain":20})", 2.0, 8.0},
      {R"({"volume":-1,"norm_gain":0})", 0.0, 0.1},
      {R"({"volume":0.5,"norm_gain":null})", 0.5, 0.1},
  };
  for (const auto& c : clamps) {
    const auto answer = edit("bob", id, c.body);
    ASSERT_EQ(answer.status, 200u) << c.body << answer.body;
    EXPECT_DOUBLE_EQ(answer.json.at("volume_gain").to_number<double>(), c.volume) << c.body;
    EXPECT_DOUBLE_EQ(answer.json.at("norm_gain").to_number<double>(), c.norm_gain) << c.body;
  }
  // One event for each accepted edit of the table; neither the empty edit nor the refused one adds
  // to them.
  EXPECT_EQ(member->types().size(), 3u);
  EXPECT_EQ(edit("bob", id, R"({"name":" New ","emoji":"🎺","unknown":1})").json.at("name"), " New ");
  // Even an edit that would change nothing needs the permission.
  EXPECT_EQ(edit("alice", id, "{}").error(), "Missing permission");
  EXPECT_EQ(edit("bob", "missing", "{}").error(), "Sound not found");
  EXPECT_EQ(edit("bob", id, R"({"volume":"loud"})").status, 422u);
}

TEST_F(Soundboard, MissingAudio) {
  const auto created = upload("owner", clip(wav_));
  const std::string id = text(created.json.at("id"));
  // Takes the bytes away behind the route's back and leaves the row, which is why the download
  // reports a missing file and not a missing sound.
  ASSERT_TRUE(uploads::remove_file(state_.uploads_dir, id));
  EXPECT_EQ(download("alice", id).error(), "Sound file not found");
  // The row can still be deleted without its bytes; otherwise such a sound could never be cleared
  // from the list.
  EXPECT_EQ(remove("owner", id).status, 204u);
  EXPECT_EQ(remove("owner", id).error(), "Sound not found");
}

TEST_F(Soundboard, DeletingTheServerRemovesItsClipsBytes) {
  ASSERT_EQ(upload("owner", clip(wav_)).status, 201u);
  ASSERT_EQ(upload("owner", clip(tone(dir_, "ogg"))).status, 201u);
  // Makes sure there was something to remove, so the zero at the end means a deletion.
  ASSERT_EQ(stored_files(), 2u);
  ASSERT_EQ(send(&servers::delete_server, "owner", {{"s"}, {}, std::nullopt, {}, {}}).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM soundboard_sounds"), 0);
  EXPECT_EQ(stored_files(), 0u);
}

// The same routes with the clips in a real S3-compatible store on loopback.
class S3Soundboard : public Soundboard {
 protected:
  // The store must be running before its endpoint is known, and the variables must be set before
  // the storage is built from them. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(tovik::testing::S3TestServer::installed())
        << "run `npm ci` in " << tovik::testing::S3TestServer::node_dir();
    s3_ = std::make_unique<tovik::testing::S3TestServer>();
    ASSERT_TRUE(s3_->started());
    set_env("BUCKET_NAME", tovik::testing::S3TestServer::bucket);
    set_env("AWS_ENDPOINT_URL_S3", s3_->endpoint());
    set_env("AWS_ACCESS_KEY_ID", tovik::testing::S3TestServer::access_key);
    set_env("AWS_SECRET_ACCESS_KEY", tovik::testing::S3TestServer::secret_key);
    set_env("S3_PUBLIC_URL", s3_->endpoint() + "/" + tovik::testing::S3TestServer::bucket);
    state_.storage = Storage::from_env();
    ASSERT_NE(state_.storage, nullptr);
  }
  // Held by pointer so that the server starts only once SetUp has found it installed.
  std::unique_ptr<tovik::testing::S3TestServer> s3_;
};

TEST_F(S3Soundboard, ClipsTravelThroughObjectStorage) {
  round_trip();
  // Each line of the log adds 0 or 1, and both the method and the attachment path must match. The
  // round trip uploads once and deletes once; its downloads are not counted.
  std::size_t puts = 0, deletes = 0;
  for (const auto& line : s3_->request_log()) {
    puts += line.find("\"method\":\"PUT\"") != std::string::npos && line.find("/attachments/") != std::string::npos;
    deletes += line.find("\"method\":\"DELETE\"") != std::string::npos && line.find("/attachments/") != std::string::npos;
  }
  EXPECT_EQ(puts, 1u);
  EXPECT_EQ(deletes, 1u);
}

TEST_F(S3Soundboard, AMissingObjectFallsBackToTheUploadsFolder) {
  const auto created = upload("owner", clip(wav_));
  const std::string id = text(created.json.at("id"));
  // Deletes the object but not the row, so the first download finds the bytes in neither place.
  ASSERT_TRUE(state_.storage->delete_attachment(id));
  EXPECT_EQ(download("alice", id).error(), "Sound file not found");
  // The file is named by the bare sound id. The stream is a temporary, destroyed at the end of
  // this statement, so the text is written out before the next download reads it.
  std::ofstream(std::filesystem::path(state_.uploads_dir) / id, std::ios::binary) << "from the folder";
  EXPECT_EQ(download("alice", id).body, "from the folder");
}

}  // namespace
}  // namespace tovik::routes::testing
