/*
 * Feeds hand-written and generated form bodies to a Reader and checks the heads, bytes and errors
 * that come out. Control alternates between next_part, which moves to the next part and parses its
 * head, and body, which finds where that part's bytes end. Either call can report an error, so the
 * helpers and loops here look at both results. Broken input is written out as raw text, while
 * MultipartBody builds most of the well-formed forms and the ones cut short.
 */
#include "server/http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/multipart_body.hpp"

namespace tovik::http::multipart {
namespace {

using testing::MultipartBody;
using Kind = Error::Kind;

// The bare token, without the two leading dashes. The raw bodies below spell it out as --XyZ, so a
// change here must be made in them too.
constexpr std::string_view boundary = "XyZ";

// The bytes are an owned copy because body() only returns a view into the input, which may be gone
// by the time a test compares the parts.
struct ReadPart {
  PartHead head;
  std::string bytes;
};

// Every part with its bytes, or the error that stopped the reader.
std::expected<std::vector<ReadPart>, Error> read_all(std::string_view body) {
  Reader reader(body, boundary);
  std::vector<ReadPart> parts;
  while (true) {
    // The result has two layers: the outer one holds a head or an error, the inner one is empty at
    // the end of the form. The error must be tested first, since looking inside a failed result is
    // undefined.
    auto head = reader.next_part();
    if (!head) return std::unexpected(head.error());
    if (!*head) return parts;
    auto bytes = reader.body();
    if (!bytes) return std::unexpected(bytes.error());
    // The double dereference peels off both layers, which the two checks above have shown to be
    // filled.
    parts.push_back({std::move(**head), std::string(*bytes)});
  }
}

TEST(MultipartReader, ReadsPartsInOrderWithTheirHeadsAndExactBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the leading NUL; built from a plain C string, the value would end there and
  // be empty. The bytes hold near misses of a delimiter: the boundary after a space, CRLF with a
  // single dash, and the boundary after a bare LF.
  const std::string binary = "\0 --XyZ mid-line\r\r\n-\n--XyZ\xff"s;  // the boundary never after CRLF
  // The variations are deliberate input: a preamble, blanks after the first delimiter, header
  // names in mixed case, filename ahead of an unquoted name, a part with no bytes, and an epilogue
  // that repeats the boundary.
  const std::string body =
      "preamble text\r\n--XyZ \t\r\n"
      "Content-Disposition: form-data; name=\"content\"\r\n\r\n"
      "hello\r\nworld\r\n"
      "--XyZ\r\n"
      "content-type: image/png\r\n"
      "CONTENT-DISPOSITION: Form-Data; filename=\"cat.png\"; name=file\r\n\r\n" +
      binary +
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--XyZ--\r\nepilogue --XyZ garbage";
  const auto parts = read_all(body);
  ASSERT_TRUE(parts) << describe(parts.error().kind);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].head.name, "content");
  EXPECT_FALSE((*parts)[0].head.filename);
  EXPECT_FALSE((*parts)[0].head.content_type);
  // The CRLF in front of a delimiter belongs to the delimiter, so it is dropped here while the one
  // inside the text stays.
  EXPECT_EQ((*parts)[0].bytes, "hello\r\nworld");
  EXPECT_EQ((*parts)[1].head.name, "file");
  EXPECT_EQ((*parts)[1].head.filename, "cat.png");
  EXPECT_EQ((*parts)[1].head.content_type, "image/png");
  EXPECT_EQ((*parts)[1].bytes, binary);
  EXPECT_EQ((*parts)[2].head.name, "empty");
  EXPECT_EQ((*parts)[2].bytes, "");
}

TEST(MultipartReader, BodiesAreViewsAndUnreadPartsAreSkipped) {
  MultipartBody form{std::string(boundary)};
  // The first part's 10,000 bytes are never asked for, so next_part has to find the following
  // delimiter by itself.
  form.field("skipped", std::string(10000, 's')).file("file", "a.bin", "payload").field("after", "x");
  const std::string body = form.finish();
  Reader reader(body, boundary);
  ASSERT_EQ(reader.next_part().value()->name, "skipped");
  const auto file = reader.next_part().value();
  ASSERT_EQ(file->name, "file");
  const auto bytes = reader.body().value();
  EXPECT_EQ(bytes, "payload");
  // Comparing addresses shows that the view lies inside the input and is not a copy of it.
  EXPECT_GE(bytes.data(), body.data());
  EXPECT_LE(bytes.data() + bytes.size(), body.data() + body.size());
  EXPECT_EQ(reader.body().value(), "payload");  // a second read gives the same view
  EXPECT_EQ(reader.next_part().value()->name, "after");
  // value() throws on an error, so an empty result here means a regular end of the form.
  EXPECT_FALSE(reader.next_part().value());
  EXPECT_FALSE(reader.next_part().value());  // stays at the end
}

TEST(MultipartReader, EmptyFormHasNoParts) {
  // The closing delimiter may be the very first one, and the line break after it is optional.
  EXPECT_TRUE(read_all("--XyZ--").value().empty());
  EXPECT_TRUE(read_all("--XyZ--\r\n").value().empty());
}

TEST(MultipartReader, BrokenFramingStopsTheReader) {
  // A complete, valid head, so the cases built on it fail only in the part's bytes or at the
  // delimiter after them.
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  // Input that stops while it could still become valid is truncated, as with "--XyZ-". A boundary
  // followed by a wrong byte, as in "--XyZx", is bad_delimiter. Headers that parse but give no
  // usable form-data name, including an empty one, are no_name.
  const struct {
    std::string body;
    Kind kind;
  } cases[] = {
      {"", Kind::no_delimiter},
      {"Content-Disposition: form-data; name=\"f\"\r\n\r\nx", Kind::no_delimiter},
      {"--OtherBoundary\r\n\r\n", Kind::no_delimiter},
      {"--XyZ", Kind::truncated},
      {"--XyZ-", Kind::truncated},
      {"--XyZ  \r", Kind::truncated},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"", Kind::truncated},
      {head + "cut inside the part", Kind::truncated},
      {head + "cut inside the delimiter\r\n--Xy", Kind::truncated},
      {head + "x\r\n--XyZ", Kind::truncated},
      {"--XyZx\r\n", Kind::bad_delimiter},
      {head + "x\r\n--XyZZ\r\n", Kind::bad_delimiter},
      {"--XyZ\r\nno colon here\r\n\r\n", Kind::bad_header},
      {"--XyZ\r\n folded first line\r\n\r\n", Kind::bad_header},
      {"--XyZ\r\nBad Name: x\r\n\r\n", Kind::bad_header},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--XyZ--", Kind::bad_header},
      {"--XyZ\r\n\r\nno headers\r\n--XyZ--", Kind::no_name},
      {"--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", Kind::no_name},
      {"--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--XyZ--", Kind::no_name},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nx\r\n--XyZ--", Kind::no_name},
      {"--XyZ\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--XyZ--", Kind::no_name},
  };
  for (const auto& c : cases) {
    Reader reader(c.body, boundary);
    std::optional<Error> error;
    // The error may come from either call, so each round makes both. The limit of four rounds ends
    // the loop even if a reader neither fails nor finishes, and the assertion after it then
    // reports the case.
    for (int i = 0; i < 4 && !error; ++i) {
      auto head = reader.next_part();
      if (!head) error = head.error();
      else if (!*head) break;
      else if (auto bytes = reader.body(); !bytes) error = bytes.error();
    }
    ASSERT_TRUE(error) << c.body;
    EXPECT_EQ(error->kind, c.kind) << c.body << ": " << describe(error->kind);
    const auto again = reader.next_part();
    ASSERT_FALSE(again) << c.body;
    EXPECT_EQ(again.error().kind, c.kind) << "an error repeats: " << c.body;
  }
}

TEST(MultipartReader, CutOffFileIsReportedByItsBodyThenByTheNextPart) {
  MultipartBody form{std::string(boundary)};
  form.field("content", "hi").file("file", "big.bin", std::string(5000, 'b'));
  // The file is far longer than the 100 bytes removed, so its head survives and only its content
  // is cut.
  const std::string cut = form.unfinished().substr(0, form.unfinished().size() - 100);
  Reader reader(cut, boundary);
  EXPECT_EQ(reader.next_part().value()->name, "content");
  EXPECT_EQ(reader.next_part().value()->filename, "big.bin");
  const auto bytes = reader.body();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, Kind::truncated);
  // The error met in body() sticks, so a caller that ignores it there still gets it from the next
  // call.
  EXPECT_FALSE(reader.next_part());
}

TEST(MultipartReader, FailedReaderRefusesTheFirstPart) {
  Reader reader = Reader::failed();
  EXPECT_FALSE(reader.next_part());
}

TEST(MultipartTextValue, RepairsInvalidUtf8AndReadsACutOffPartAsEmpty) {
  MultipartBody form{std::string(boundary)};
  form.field("name", "caf\xC3\xA9 \xFF!").file("file", "big.bin", std::string(5000, 'b'));
  const std::string cut = form.unfinished().substr(0, form.unfinished().size() - 100);
  Reader reader(cut, boundary);
  ASSERT_EQ(reader.next_part().value()->name, "name");
  // The valid two-byte character is kept and the lone FF byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(text_value(reader), "caf\xC3\xA9 \xEF\xBF\xBD!");
  ASSERT_EQ(reader.next_part().value()->name, "file");
  // text_value has no error to return, so a truncated part looks like an empty one here.
  EXPECT_EQ(text_value(reader), "");
}

TEST(MultipartReader, DispositionParameters) {
  // An absent filename is nullopt, while filename="" is present and empty. A backslash escapes
  // only a quote or another backslash, so the Windows path keeps its own. Of repeated parameters
  // the first counts, and one without a value is passed over.
  const struct {
    std::string disposition;
    std::string name;
    std::optional<std::string> filename;
  } cases[] = {
      {R"(form-data; name="file"; filename="a.png")", "file", "a.png"},
      {R"(form-data;name=file;filename=a.png)", "file", "a.png"},
      {R"(form-data ; NAME = "file" ; FileName = "spaced name.png" )", "file", "spaced name.png"},
      {R"(form-data; name="file"; filename="")", "file", ""},
      {R"(form-data; name="file"; filename="say \"hi\".txt")", "file", R"(say "hi".txt)"},
      {R"(form-data; name="file"; filename="C:\Users\me\a.txt")", "file", R"(C:\Users\me\a.txt)"},
      {R"(form-data; name="file"; filename="back\\slash")", "file", R"(back\slash)"},
      {R"(form-data; name="file"; filename="semi;colon=x.txt")", "file", "semi;colon=x.txt"},
      {R"(form-data; name="first"; name="second"; filename="1"; filename="2")", "first", "1"},
      {R"(form-data; flag; name="file")", "file", std::nullopt},
      {"form-data; name=\"caf\xc3\xa9\"; filename=\"\xe6\x97\xa5\xe6\x9c\xac.txt\"", "caf\xc3\xa9",
       "\xe6\x97\xa5\xe6\x9c\xac.txt"},
  };
  for (const auto& c : cases) {
    MultipartBody form{std::string(boundary)};
    form.part(c.disposition, std::nullopt, "x");
    const auto parts = read_all(form.finish());
    ASSERT_TRUE(parts) << c.disposition << ": " << describe(parts.error().kind);
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parts->front().head.name, c.name) << c.disposition;
    EXPECT_EQ(parts->front().head.filename, c.filename) << c.disposition;
  }
}

TEST(MultipartReader, FoldedHeaderLinesContinueTheirField) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"file\";\r\n\tfilename=\"a.txt\"\r\n"
      "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\nx\r\n--XyZ--";
  const auto parts = read_all(body);
  ASSERT_TRUE(parts) << describe(parts.error().kind);
  EXPECT_EQ(parts->at(0).head.name, "file");
  EXPECT_EQ(parts->at(0).head.filename, "a.txt");
  // The line break and the blank after it turn into a single space in the value. A folded line
  // needs a field before it: as the first header line it is bad_header, as tested above.
  EXPECT_EQ(parts->at(0).head.content_type, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tovik::http::multipart
