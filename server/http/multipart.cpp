/*
 * Walks a buffered multipart body from one boundary to the next without copying the parts' bytes.
 * Each next_part call gets past a delimiter, by the first search or from the end of the current
 * part, finishes that delimiter's line and reads the header block after it. The part's end is
 * searched for once, when body or the following next_part first needs it. An error goes through
 * fail, which stores it and makes the reader stay failed.
 */
#include "server/http/multipart.hpp"

#include <string.h>

#include <cctype>

#include "server/base/text.hpp"

namespace tovik::http::multipart {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::size_t find_bytes(std::string_view haystack, std::size_t from, std::string_view needle) {
  // A start past the end would make the length below wrap around. The offset returned counts from
  // the start of haystack, not from the search position.
  if (from > haystack.size()) return std::string_view::npos;
  const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

// An absent parameter is nullopt, which differs from one given as an empty text; read_head refuses
// both for name.
struct Disposition {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

// `form-data; name="x"; filename="y"`: parameters are tokens or quoted strings; names ignore case and
// the first of a repeated parameter counts. Nothing when a quoted string is not closed.
std::optional<Disposition> parse_disposition(std::string_view value) {
  Disposition out;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < value.size() && is_space(value[i])) ++i;
  };
  const std::size_t semicolon = value.find(';');
  out.type = std::string(trim(value.substr(0, semicolon)));
  i = semicolon == std::string_view::npos ? value.size() : semicolon;
  // At the top of each round i stands on a semicolon, and every branch below leaves it on the next
  // one or at the end. For form-data; name="a;b" the first round starts at 9, finds the equals
  // sign at 15 and reads a;b whole, since a semicolon inside quotes does not split.
  while (i < value.size()) {
    ++i;  // ';'
    skip_space();
    const std::size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view param = trim(value.substr(name_start, i - name_start));
    if (i >= value.size() || value[i] == ';') continue;  // a parameter without a value says nothing
    ++i;  // '='
    skip_space();
    std::string text;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        const char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // The bounds test covers a backslash that ends the value: it is kept as text, the loop
        // stops, and the unclosed string is refused.
        if (c == '\\' && i < value.size() && (value[i] == '"' || value[i] == '\\')) {
          text.push_back(value[i++]);
          continue;
        }
        text.push_back(c);
      }
      if (!closed) return std::nullopt;
      skip_space();
      while (i < value.size() && value[i] != ';') ++i;  // stray text after the quotes
    } else {
      const std::size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      text = std::string(trim(value.substr(start, i - start)));
    }
    // The first value counts even when it is empty, so a later name cannot replace it.
    if (iequals(param, "name") && !out.name) out.name = std::move(text);
    else if (iequals(param, "filename") && !out.filename) out.filename = std::move(text);
  }
  return out;
}

}  // namespace

std::string_view describe(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::no_delimiter: return "no boundary delimiter";
    case Error::Kind::truncated: return "body ends early";
    case Error::Kind::bad_delimiter: return "malformed boundary delimiter line";
    case Error::Kind::bad_header: return "malformed part header";
    case Error::Kind::no_name: return "part without a form-data name";
  }
  return "malformed multipart body";
}

// The CRLF before the dashes belongs to the delimiter, so a part's bytes end before that line
// break.
Reader::Reader(std::string_view body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)) {}

// The state alone makes next_part and body return error_, which here still has its initial value,
// truncated at offset 0.
Reader Reader::failed() {
  Reader reader;
  reader.state_ = State::failed;
  return reader;
}

Error Reader::fail(Error::Kind kind, std::size_t offset) {
  state_ = State::failed;
  error_ = Error{kind, offset};
  return error_;
}

std::expected<void, Error> Reader::find_first_delimiter() {
  // A body that opens with the boundary has no CRLF before it, so the first two bytes are dropped
  // for this test. With boundary X and a body starting --X, pos_ becomes 3. Otherwise the full
  // delimiter is searched, which skips a preamble and ignores boundary text in the middle of a
  // line.
  const std::string_view dashes = std::string_view(delimiter_).substr(2);
  if (body_.starts_with(dashes)) {
    pos_ = dashes.size();
    return {};
  }
  const std::size_t found = find_bytes(body_, 0, delimiter_);
  if (found == std::string_view::npos) return std::unexpected(fail(Error::Kind::no_delimiter, body_.size()));
  pos_ = found + delimiter_.size();
  return {};
}

// True means the closing delimiter, false that pos_ now stands on the first header line.
std::expected<bool, Error> Reader::finish_delimiter_line() {
  const std::string_view rest = body_.substr(pos_);
  if (rest.starts_with("--")) {
    state_ = State::done;
    return true;
  }
  // A lone dash at the end may be half of the closing "--", so it counts as cut off, not as
  // malformed.
  if (rest == "-") return std::unexpected(fail(Error::Kind::truncated, body_.size()));
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (rest.substr(i).starts_with("\r\n")) {
    pos_ += i + 2;
    return false;
  }
  // After the padding, nothing or a single CR could still have become a CRLF, hence truncated. Two
  // spaces and a CR give i = 2 with one byte left; a letter in place of the CR gives
  // bad_delimiter.
  if (rest.size() - i < 2 && (i == rest.size() || rest[i] == '\r'))
    return std::unexpected(fail(Error::Kind::truncated, body_.size()));
  return std::unexpected(fail(Error::Kind::bad_delimiter, pos_ + i));
}

std::expected<PartHead, Error> Reader::read_head() {
  enum class Field : std::uint8_t { none, disposition, content_type, other };
  std::optional<std::string> disposition;
  std::optional<std::string> content_type;
  Field last = Field::none;
  while (true) {
    const std::size_t eol = find_bytes(body_, pos_, "\r\n");
    if (eol == std::string_view::npos) return std::unexpected(fail(Error::Kind::truncated, body_.size()));
    const std::string_view line = body_.substr(pos_, eol - pos_);
    const std::size_t line_start = pos_;
    // Moving on before the line is examined leaves pos_ on the part's first byte once the empty
    // line ends the loop; line_start keeps the place for errors.
    pos_ = eol + 2;
    if (line.empty()) break;
    if (is_space(line.front())) {  // a folded continuation of the field above
      if (last == Field::none) return std::unexpected(fail(Error::Kind::bad_header, line_start));
      // A continuation of a field that is not kept has no target and is dropped.
      std::string* value = last == Field::disposition ? &*disposition
                           : last == Field::content_type ? &*content_type
                                                         : nullptr;
      // Pieces are joined with one space: "form-data;" followed by an indented name="a" becomes
      // form-data; name="a".
      if (value != nullptr && !trim(line).empty()) (value->empty() ? *value : value->append(" ")).append(trim(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon gets an empty name and is refused by the next test, so colon is a
    // real position when the value is cut.
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return std::unexpected(fail(Error::Kind::bad_header, line_start));
    const std::string_view value = trim(line.substr(colon + 1));
    // Set before the comparisons so that a repeated Content-Disposition, itself ignored, does not
    // have its continuation lines appended to the first one.
    last = Field::other;
    if (iequals(name, "content-disposition") && !disposition) {
      disposition = std::string(value);
      last = Field::disposition;
    } else if (iequals(name, "content-type") && !content_type) {
      content_type = std::string(value);
      last = Field::content_type;
    }
  }
  if (!disposition) return std::unexpected(fail(Error::Kind::no_name, pos_));
  auto parsed = parse_disposition(*disposition);
  if (!parsed) return std::unexpected(fail(Error::Kind::bad_header, pos_));
  if (!iequals(parsed->type, "form-data") || !parsed->name || parsed->name->empty())
    return std::unexpected(fail(Error::Kind::no_name, pos_));
  return PartHead{std::move(*parsed->name), std::move(parsed->filename), std::move(content_type)};
}

std::expected<std::size_t, Error> Reader::find_part_end() {
  // The cached end spares a second search of a large part when next_part follows body.
  if (!part_end_) {
    const std::size_t found = find_bytes(body_, part_start_, delimiter_);
    if (found == std::string_view::npos) return std::unexpected(fail(Error::Kind::truncated, body_.size()));
    part_end_ = found;
  }
  return *part_end_;
}

std::expected<std::optional<PartHead>, Error> Reader::next_part() {
  switch (state_) {
    case State::failed: return std::unexpected(error_);
    // Calls after the closing delimiter keep giving nothing, without touching the body again.
    case State::done: return std::optional<PartHead>();
    case State::start:
      if (auto found = find_first_delimiter(); !found) return std::unexpected(found.error());
      break;
    case State::in_part: {
      auto end = find_part_end();
      if (!end) return std::unexpected(end.error());
      // An unread part is skipped by the same search that body uses, so a part without a closing
      // delimiter fails here as truncated.
      pos_ = *end + delimiter_.size();
      break;
    }
  }
  auto closed = finish_delimiter_line();
  if (!closed) return std::unexpected(closed.error());
  if (*closed) return std::optional<PartHead>();
  auto head = read_head();
  if (!head) return std::unexpected(head.error());
  state_ = State::in_part;
  part_start_ = pos_;
  // The old end lies before the new part_start_; left in place, it would make the length in body
  // wrap around.
  part_end_.reset();
  return std::optional<PartHead>(std::move(*head));
}

std::expected<std::string_view, Error> Reader::body() {
  if (state_ == State::failed) return std::unexpected(error_);
  // Before the first part and after the last there is no current part, and the result is an empty
  // view, not an error.
  if (state_ != State::in_part) return std::string_view{};
  auto end = find_part_end();
  if (!end) return std::unexpected(end.error());
  return body_.substr(part_start_, *end - part_start_);
}

std::string text_value(Reader& parts) {
  // A failed read leaves the reader failed, so although the text is empty here, the next next_part
  // call reports the error.
  auto bytes = parts.body();
  return bytes ? text::to_valid_utf8(*bytes) : std::string();
}

}  // namespace tovik::http::multipart
