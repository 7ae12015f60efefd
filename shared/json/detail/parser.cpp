/*
 * Reads JSON straight into C++ values, without building a tree first: spec tables describe
 * records, enumerations and tagged elements, and the read functions advance index_ through the
 * text as they fill them. Each returns false on failure, and the first failure recorded, with the
 * path to its value, is the one kept. Failures made by custom start without a position; the
 * readers around them step over a closing bracket where they can and then call fix_position.
 * enter_nesting and leave_nesting frame the containers that count towards the depth limit, and
 * to_read_error builds the final message.
 */
#include "shared/json/detail/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "shared/json/detail/scan.hpp"
#include "shared/json/writer.hpp"

namespace tovik::json::detail {

namespace {

// Gives -1 for a character that is no hex digit, which decode_hex_escape turns into an invalid
// escape.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// takes the third branch and becomes E2 82 AC. There is no check for surrogates here; parse_escape
// refuses lone ones and joins pairs before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses what the bit patterns allow but UTF-8 forbids: overlong forms, surrogates and code
    // points above U+10FFFF. The bytes C0 AF decode to 0x2F, which is below 0x80 and so needs one
    // byte, not two.
    if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Decodes one UTF-8 character (input already valid); returns its length.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // A lead byte whose sequence would run past the end is taken as one character of one byte, so a
  // caller that advances by the returned length stays within the text.
  if (i + length > text.size()) {
    cp = c;
    return 1;
  }
  cp = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return length;
}

// The wording of a number in error texts. It follows the stored kind, so -0 and integers beyond 64
// bits, which are kept as f64, are called floating point.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::i64:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::f64:
      break;
  }
  std::string out = "floating point `";
  append_double(out, n.f);
  out.push_back('`');
  return out;
}

}  // namespace

// Empty for Code::custom, whose text is in the failure's own message; to_read_error and
// adopt_failure therefore test for that code first. As the switch has no default label, a compiler
// warning for unhandled enumerators can point out a new code without a text.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::custom:
      return {};
    case Code::eof_while_parsing_list:
      return "EOF while parsing a list";
    case Code::eof_while_parsing_object:
      return "EOF while parsing an object";
    case Code::eof_while_parsing_string:
      return "EOF while parsing a string";
    case Code::eof_while_parsing_value:
      return "EOF while parsing a value";
    case Code::expected_colon:
      return "expected `:`";
    case Code::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Code::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Code::expected_some_ident:
      return "expected ident";
    case Code::expected_some_value:
      return "expected value";
    case Code::invalid_escape:
      return "invalid escape";
    case Code::invalid_number:
      return "invalid number";
    case Code::number_out_of_range:
      return "number out of range";
    case Code::invalid_unicode_code_point:
      return "invalid unicode code point";
    case Code::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string:
      return "key must be a string";
    case Code::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case Code::trailing_comma:
      return "trailing comma";
    case Code::trailing_characters:
      return "trailing characters";
    case Code::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Code::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  return {};
}

// The words after "expected": one word gives `a`, two give `a` or `b`, and three give one of `a`,
// `b`, `c`.
std::string one_of(std::span<const std::string_view> words) {
  std::string out;
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(words[i]);
    out.push_back('`');
  }
  return out;
}

// Quotes a string from the input for an error text, one decoded character at a time, so that line
// breaks and control characters show up as escapes and cannot break up the message.
void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out.append(fmt::format("\\u{{{:x}}}", cp));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
}

// --- Failures -----------------------------------------------------------------------------------

bool Parser::fail_at(Code code, std::size_t offset) {
  // The first failure wins: while the callers unwind, later reports return false and change
  // nothing. The path is rendered at once, while path_ still names the value being read.
  if (failed_) return false;
  failed_ = true;
  failure_.code = code;
  failure_.offset = offset;
  failure_.positioned = true;
  failure_.path = render_path();
  return false;
}

// Records a failure about the meaning of a value rather than its syntax. It carries no position
// yet, which tells the enclosing readers that they may still step over the end of the container
// before fix_position. The result is always false, so callers can return it directly.
bool Parser::custom(std::string message) {
  if (failed_) return false;
  failed_ = true;
  failure_.code = Code::custom;
  failure_.message = std::move(message);
  failure_.positioned = false;
  failure_.path = render_path();
  return false;
}

// Keys are joined with dots and indexes follow in brackets without one: the key items, the index 2
// and the key id give items[2].id. At the outermost level the path is empty, and to_read_error
// then leaves out the prefix.
std::string Parser::render_path() const {
  std::string out;
  for (const auto& segment : path_) {
    if (segment.is_index) {
      out.push_back('[');
      out.append(std::to_string(segment.index));
      out.push_back(']');
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(segment.key);
    }
  }
  return out;
}

ReadError Parser::to_read_error() const {
  ReadError result;
  result.kind = failure_.code == Code::custom ? ReadError::Kind::data : ReadError::Kind::syntax;
  if (!failure_.path.empty()) {
    result.message = failure_.path;
    result.message.append(": ");
  }
  if (failure_.code == Code::custom) {
    result.message.append(failure_.message);
  } else {
    result.message.append(code_text(failure_.code));
  }
  // A failure that got no position is reported where reading stopped; the bound keeps the offset
  // within the text.
  const std::size_t offset = std::min(failure_.positioned ? failure_.offset : index_, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() +
                                                                       static_cast<std::ptrdiff_t>(line_start),
                                                                   '\n'));
  result.message.append(fmt::format(" at line {} column {}", line, offset - line_start));
  return result;
}

// --- Lexical pieces -----------------------------------------------------------------------------

bool Parser::parse_ident(std::string_view rest) {
  // `rest` is the word without its first letter, which the caller has already eaten: null arrives
  // here as "ull".
  for (const char expected : rest) {
    const int c = next();
    if (c < 0) return error(Code::eof_while_parsing_value);
    if (c != static_cast<unsigned char>(expected)) return error(Code::expected_some_ident);
  }
  return true;
}

bool Parser::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four characters left the string itself is cut off, so the reader goes to the
  // end of the text and the failure is an end of input, not an invalid escape.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return error(Code::eof_while_parsing_string);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int value = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (value < 0) return error(Code::invalid_escape);
    // Each digit moves the earlier ones up by four bits: 20ac builds 0x2, 0x20, 0x20A and 0x20AC.
    // Four digits fill the 16 bits exactly.
    n = static_cast<std::uint16_t>((n << 4) + value);
  }
  out = n;
  return true;
}

bool Parser::parse_escape(std::string& out) {
  const int c = next();
  if (c < 0) return error(Code::eof_while_parsing_string);
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return error(Code::invalid_escape);
  }
  std::uint16_t n1 = 0;
  if (!decode_hex_escape(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::lone_leading_surrogate_in_hex_escape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  int c1 = next();
  if (c1 < 0) return error(Code::eof_while_parsing_string);
  if (c1 != '\\') return error(Code::unexpected_end_of_hex_escape);
  c1 = next();
  if (c1 < 0) return error(Code::eof_while_parsing_string);
  if (c1 != 'u') return error(Code::unexpected_end_of_hex_escape);
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::lone_leading_surrogate_in_hex_escape);
  // Each half carries ten bits: D83D and DE00 leave 0x3D and 0x200, which join to 0xF600, and
  // adding 0x10000 gives U+1F600.
  append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
  return true;
}

// Decodes into scratch_ and drops the result, so a skipped string is refused for the same bad
// escapes as one that is read. It overwrites scratch_, so a caller must not still need a view into
// it.
bool Parser::ignore_escape() {
  scratch_.clear();
  return parse_escape(scratch_);
}

// Expects the opening quote to be eaten and leaves the reader behind the closing one. A string
// without escapes is returned as a view into the text, without a copy; from the first escape on it
// is collected in `scratch`, and `out` is then valid only until that string changes.
bool Parser::parse_str(std::string& scratch, std::string_view& out) {
  std::size_t start = index_;
  std::uint64_t high = 0;
  scratch.clear();
  bool copied = false;
  for (;;) {
    index_ = find_special(text_, index_, high);
    if (index_ == text_.size()) return error(Code::eof_while_parsing_string);
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = text_.substr(start, index_ - start);
      } else {
        scratch.append(text_.substr(start, index_ - start));
        result = scratch;
      }
      ++index_;
      // `high` is carried through all stretches of the string, so text without bytes above ASCII
      // skips the check. Characters decoded from escapes cannot fail it, because append_utf8 is
      // given no surrogates here.
      if (high != 0 && !valid_utf8(result)) return error(Code::invalid_unicode_code_point);
      out = result;
      return true;
    }
    if (c == '\\') {
      // The plain stretch goes in before the escape is decoded behind it. For ab\tc, `scratch`
      // takes ab, then the tab, `start` moves to c, and c is appended at the closing quote.
      scratch.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (!parse_escape(scratch)) return false;
      start = index_;
      continue;
    }
    // The control character is stepped over before the failure is recorded, whereas ignore_str
    // fails while still standing on it.
    ++index_;
    return error(Code::control_character_while_parsing_string);
  }
}

bool Parser::ignore_str() {
  const std::size_t start = index_;
  std::uint64_t high = 0;
  for (;;) {
    index_ = find_special(text_, index_, high);
    if (index_ == text_.size()) return error(Code::eof_while_parsing_string);
    const char c = text_[index_];
    if (c == '"') {
      // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the decoded one is.
      const std::string_view raw = text_.substr(start, index_ - start);
      ++index_;
      if (high != 0 && !valid_utf8(raw)) return error(Code::invalid_unicode_code_point);
      return true;
    }
    if (c == '\\') {
      ++index_;
      if (!ignore_escape()) return false;
      continue;
    }
    return error(Code::control_character_while_parsing_string);
  }
}

// Converts the text from `start` to index_, which must be a complete number without its minus
// sign; the sign comes in through `positive`.
bool Parser::parse_float(bool positive, std::size_t start, Number& out) {
  const std::string_view digits = text_.substr(start, index_ - start);
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    long magnitude = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    long exponent = 0;
    for (std::size_t k = 0; k < digits.size(); ++k) {
      const char c = digits[k];
      if (c == '.') {
        in_fraction = true;
      } else if (c == 'e' || c == 'E') {
        // from_chars takes a minus sign but no plus, so a plus is stepped over. A digit is sure to
        // follow, because parse_number_rest has already checked the exponent.
        std::from_chars(digits.data() + k + 1 + (digits[k + 1] == '+' ? 1 : 0), digits.data() + digits.size(),
                        exponent);
        break;
      } else if (c >= '0' && c <= '9') {
        if (c != '0') seen_nonzero = true;
        // Counts the integer digits from the first nonzero one, or, downwards, the zeros between
        // the point and the first nonzero digit: 123.4 gives 3 and 0.001 gives -2. With the
        // exponent added, 123.4e400 reaches 403 and is refused as too large, while 0.001e-400
        // reaches -402 and becomes zero.
        if (!in_fraction && seen_nonzero) ++magnitude;
        if (in_fraction && !seen_nonzero) --magnitude;
      }
    }
    if (seen_nonzero && magnitude + exponent > 0) return error(Code::number_out_of_range);
    value = 0;
  } else if (result.ec != std::errc{} || std::isinf(value)) {
    return error(Code::number_out_of_range);
  }
  out.kind = Number::Kind::f64;
  // Applying the sign last keeps negative zero: -0.0 stays -0.0, and a negative number too small
  // for a double becomes it.
  out.f = positive ? std::fabs(value) : -std::fabs(value);
  return true;
}

// Reads the fraction and exponent that may follow the integer digits and settles the kind of the
// result. `significand` counts only for plain integers; with a fraction, an exponent or `is_float`
// set, parse_float reads the digits again from `start`.
bool Parser::parse_number_rest(bool positive, std::uint64_t significand, std::size_t start, Number& out,
                               bool is_float) {
  int c = peek();
  if (c == '.') {
    is_float = true;
    eat();
    bool digit = false;
    while ((c = peek()) >= '0' && c <= '9') {
      eat();
      digit = true;
    }
    if (!digit) {
      // Another character after the point makes the number invalid; the end of the text means it
      // was cut off.
      if (c >= 0) return peek_error(Code::invalid_number);
      return peek_error(Code::eof_while_parsing_value);
    }
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    const std::string_view mantissa = text_.substr(start, index_ - start);
    // Taken from the text because `significand` cannot tell: it lacks the fraction and is 0 for
    // integers beyond 64 bits. A zero mantissa stays zero under an exponent of any size.
    const bool zero_significand = mantissa.find_first_of("123456789") == std::string_view::npos;
    eat();
    c = peek();
    bool positive_exp = true;
    if (c == '+' || c == '-') {
      positive_exp = c == '+';
      eat();
    }
    const int first = next();
    if (first < 0) return error(Code::eof_while_parsing_value);
    if (first < '0' || first > '9') return error(Code::invalid_number);
    std::int64_t exp = first - '0';
    while ((c = peek()) >= '0' && c <= '9') {
      eat();
      exp = exp * 10 + (c - '0');
      // `exp` serves this check alone, as parse_float reads the exponent from the text itself.
      // Testing after each digit keeps it from overflowing: the largest value reached is
      // 21474836479.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (!zero_significand && positive_exp) return error(Code::number_out_of_range);
        while ((c = peek()) >= '0' && c <= '9') eat();
        out.kind = Number::Kind::f64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
    }
  }
  if (is_float) return parse_float(positive, start, out);
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = significand;
    return true;
  }
  // The unsigned subtraction wraps, so 5 becomes -5, and 9223372036854775808 becomes the smallest
  // int64. One more than that wraps to a positive number and goes to the double branch, as does 0,
  // so that -0 keeps its sign.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    // Below the i64 range, or -0.
    out.kind = Number::Kind::f64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::i64;
    out.i = negated;
  }
  return true;
}

// Reads any number, not just an integer: parse_number_rest takes over at the first character that
// is no digit. The caller has eaten a minus sign if there was one, so `start` lies behind it.
bool Parser::parse_integer(bool positive, Number& out) {
  const std::size_t start = index_;
  const int c = next();
  if (c < 0) return error(Code::eof_while_parsing_value);
  if (c == '0') {
    const int following = peek();
    // A leading zero must stand alone: 0 and 0.5 go on, 01 is refused.
    if (following >= '0' && following <= '9') return peek_error(Code::invalid_number);
    return parse_number_rest(positive, 0, start, out, false);
  }
  if (c < '1' || c > '9') return error(Code::invalid_number);
  auto significand = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int d = peek();
    if (d < '0' || d > '9') return parse_number_rest(positive, significand, start, out, false);
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tests whether another digit still fits before multiplying. The largest value is
    // 18446744073709551615, so at 1844674407370955161 the digits 0 to 5 fit and 6 does not.
    if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
      // Too large for 64 bits: the rest is read as a double.
      while (peek() >= '0' && peek() <= '9') eat();
      return parse_number_rest(positive, 0, start, out, true);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Checks a number's grammar and computes no value, so 1e999 passes here, while parse_integer
// refuses it as out of range. As there, a minus sign must already be eaten.
bool Parser::ignore_integer() {
  const int c = next();
  if (c == '0') {
    const int following = peek();
    if (following >= '0' && following <= '9') return peek_error(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (peek() >= '0' && peek() <= '9') eat();
  } else {
    return error(Code::invalid_number);
  }
  int d = peek();
  if (d == '.') {
    eat();
    bool digit = false;
    while (peek() >= '0' && peek() <= '9') {
      eat();
      digit = true;
    }
    if (!digit) return peek_error(Code::invalid_number);
    d = peek();
  }
  if (d == 'e' || d == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int first = next();
    if (first < '0' || first > '9') return error(Code::invalid_number);
    while (peek() >= '0' && peek() <= '9') eat();
  }
  return true;
}

bool Parser::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  if (c >= 0) return peek_error(Code::expected_colon);
  return peek_error(Code::eof_while_parsing_object);
}

// Expects the end of an array whose elements have all been read. After a comma it looks one
// character further, to tell the trailing comma of [1,] from an element too many.
bool Parser::end_seq() {
  const int c = parse_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') return peek_error(Code::trailing_comma);
    return peek_error(Code::trailing_characters);
  }
  if (c >= 0) return peek_error(Code::trailing_characters);
  return peek_error(Code::eof_while_parsing_list);
}

// Any comma found here counts as trailing, without a look at what follows it, unlike in end_seq.
bool Parser::end_map() {
  const int c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(Code::trailing_comma);
  if (c >= 0) return peek_error(Code::trailing_characters);
  return peek_error(Code::eof_while_parsing_object);
}

// Runs when a failure without a position is already recorded, so it reports nothing itself. It
// steps over the closing bracket if the reader stands before it, and fix_position then finds the
// reader behind the array.
void Parser::skip_end_seq() noexcept {
  const int c = parse_whitespace();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    parse_whitespace();
  }
}

void Parser::skip_end_map() noexcept {
  if (parse_whitespace() == '}') eat();
}

bool Parser::end() {
  // For use after the outermost value: anything left but whitespace is refused.
  if (parse_whitespace() >= 0) return peek_error(Code::trailing_characters);
  return true;
}

// --- Whole values -------------------------------------------------------------------------------

bool Parser::invalid_type_ahead(std::string_view expecting) {
  // Names the value found in place of the expected one; the caller has already skipped the
  // whitespace before it. A scalar is read to its end, so the message can quote it and a malformed
  // one fails with its own syntax error. Brackets are named but left unread. For 12 where a string
  // belongs, the text is: invalid type: integer `12`, expected a string.
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_integer(false, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string_view text;
      if (!parse_str(scratch_, text)) return false;
      found = "string ";
      append_debug_quoted(found, text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c >= '0' && c <= '9') {
        Number n;
        if (!parse_integer(true, n)) return false;
        found = describe_number(n);
        break;
      }
      return peek_error(Code::expected_some_value);
  }
  custom(fmt::format("invalid type: {}, expected {}", found, expecting));
  fix_position();
  return false;
}

// Steps over one value of any kind, checking its grammar but not the range of its numbers. Each
// turn of the outer loop takes a scalar or an opening bracket; the inner loop then closes the
// containers that end there, and in an object the next key and colon are read before the following
// turn. A level of nesting costs one character in `open` and does not count towards the depth
// limit.
bool Parser::skip_value() {
  // Open containers, innermost last; no recursion.
  std::string& open = open_containers_;
  open.clear();
  for (;;) {
    int c = parse_whitespace();
    if (c < 0) return peek_error(Code::eof_while_parsing_value);
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_integer()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!ignore_integer()) return false;
          break;
        }
        return peek_error(Code::expected_some_value);
    }
    // After a value (or an opening bracket): close what ends here, then expect the next element.
    bool accept_comma = !opened;
    // For [1,{}]: after the first bracket the loop leaves at once, after 1 it eats the comma, and
    // after the brace it closes both containers in two rounds and returns.
    for (;;) {
      // Tested before looking further, so what follows the finished value is left for the caller
      // to judge.
      if (open.empty()) return true;
      const char frame = open.back();
      c = parse_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return peek_error(frame == '[' ? Code::eof_while_parsing_list : Code::eof_while_parsing_object);
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? Code::expected_list_comma_or_end : Code::expected_object_comma_or_end);
      }
      // Directly after an opening bracket no comma is due; the character is left to be judged as a
      // value or a key. For [,] the next turn therefore finds a comma where a value belongs.
      break;
    }
    // Reached after an opening brace and after a comma alike, so this one place handles the first
    // key and the later ones.
    if (open.back() == '{') {
      c = parse_whitespace();
      if (c == '"') {
        eat();
      } else if (c >= 0) {
        return peek_error(Code::key_must_be_a_string);
      } else {
        return peek_error(Code::eof_while_parsing_object);
      }
      if (!ignore_str()) return false;
      c = parse_whitespace();
      if (c == ':') {
        eat();
      } else if (c >= 0) {
        return peek_error(Code::expected_colon);
      } else {
        return peek_error(Code::eof_while_parsing_object);
      }
    }
  }
}

// The stricter way to step over a value: numbers go through parse_integer, which refuses those out
// of range, and nesting counts towards the limit because this function recurses. The tagged
// readers use it on the first pass over an element.
bool Parser::skip_value_checked() {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  switch (c) {
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '-': {
      eat();
      Number n;
      return parse_integer(false, n);
    }
    case '"': {
      eat();
      std::string_view text;
      return parse_str(scratch_, text);
    }
    case '[': {
      if (!enter_nesting()) return false;
      eat();
      bool first = true;
      bool present = true;
      for (;;) {
        if (!next_element(first, present)) return false;
        if (!present) break;
        if (!skip_value_checked()) return false;
      }
      leave_nesting();
      return end_seq();
    }
    case '{': {
      if (!enter_nesting()) return false;
      eat();
      bool first = true;
      bool present = true;
      for (;;) {
        std::string_view key;
        // The key is checked and then not needed again, so nested values may overwrite scratch_.
        if (!next_key(first, present, scratch_, key)) return false;
        if (!present) break;
        if (!parse_object_colon() || !skip_value_checked()) return false;
      }
      leave_nesting();
      return end_map();
    }
    default:
      if (c >= '0' && c <= '9') {
        Number n;
        return parse_integer(true, n);
      }
      return peek_error(Code::expected_some_value);
  }
}

bool Parser::read_string(std::string& out) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c == '"') {
    eat();
    std::string_view text;
    if (!parse_str(scratch_, text)) return false;
    // Copied at once, because `text` may point into scratch_, which the next string overwrites.
    out.assign(text);
    return true;
  }
  return invalid_type_ahead("a string");
}

// `out` is set before the rest of the word has been checked, so it means nothing when the result
// is false.
bool Parser::read_bool(bool& out) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_ahead("a boolean");
}

// Accepts every number, fractions included; refusing f64 and checking the range is left to the
// read_integer overloads, which know their type.
bool Parser::parse_integer_value(Number& out, std::string_view expecting) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c == '-') {
    eat();
    return parse_integer(false, out);
  }
  if (c >= '0' && c <= '9') return parse_integer(true, out);
  return invalid_type_ahead(expecting);
}

bool Parser::read_integer(std::int64_t& out, std::string_view expecting) {
  Number n;
  if (!parse_integer_value(n, expecting)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      // Too large for the type but still an integer, so the message speaks of an invalid value,
      // not of an invalid type.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        custom(fmt::format("invalid value: integer `{}`, expected {}", n.u, expecting));
        fix_position();
        return false;
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::i64:
      out = n.i;
      return true;
    case Number::Kind::f64:
      break;
  }
  // A fraction or an exponent makes the kind f64 whatever the value, so 1.0 and 1e2 are refused
  // here just like 1.5.
  custom(fmt::format("invalid type: {}, expected {}", describe_number(n), expecting));
  fix_position();
  return false;
}

// Works as the 64-bit overload, but a negative number must be checked as well: 2147483647 and
// -2147483648 fit, while 3000000000 and -3000000000 are invalid values.
bool Parser::read_integer(std::int32_t& out, std::string_view expecting) {
  Number n;
  if (!parse_integer_value(n, expecting)) return false;
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int32_t>(n.u);
        return true;
      }
      custom(fmt::format("invalid value: integer `{}`, expected {}", n.u, expecting));
      fix_position();
      return false;
    case Number::Kind::i64:
      if (n.i >= min && n.i <= max) {
        out = static_cast<std::int32_t>(n.i);
        return true;
      }
      custom(fmt::format("invalid value: integer `{}`, expected {}", n.i, expecting));
      fix_position();
      return false;
    case Number::Kind::f64:
      break;
  }
  custom(fmt::format("invalid type: {}, expected {}", describe_number(n), expecting));
  fix_position();
  return false;
}

// Replaces the content of `out`. After a failure `out` holds the items read so far and may end
// with an empty one, so callers should not use it then.
bool Parser::read_string_list(std::vector<std::string>& out) {
  int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '[') return invalid_type_ahead("a sequence");
  if (!enter_nesting()) return false;
  eat();
  out.clear();
  bool first = true;
  for (;;) {
    c = parse_whitespace();
    if (c == ']') break;
    if (c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (c < 0) {
      return peek_error(Code::eof_while_parsing_list);
    } else if (!first) {
      return peek_error(Code::expected_list_comma_or_end);
    }
    first = false;
    if (c == ']') return peek_error(Code::trailing_comma);
    if (c < 0) return peek_error(Code::eof_while_parsing_value);
    // Before the item is added, the size of `out` is its index. It stays on the path while the
    // item is read, so a failure names it, as in tags[2]; the failing return needs no pop, because
    // the path is rendered when the failure is recorded.
    push_index(out.size());
    std::string& item = out.emplace_back();
    if (!read_string(item)) return false;
    pop_path();
  }
  leave_nesting();
  return end_seq();
}

// Leaves the failure without a position: read_variant_name fixes it directly afterwards, while
// read_enum_buffered returns it as it is.
bool Parser::unknown_variant(std::string_view name, EnumSpec spec) {
  return custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(spec.words)));
}

bool Parser::read_variant_name(std::size_t& index, EnumSpec spec, std::string_view expecting) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '"') return invalid_type_ahead(expecting);
  eat();
  std::string_view name;
  if (!parse_str(scratch_, name)) return false;
  // The comparison is exact, case included, and `index` is the word's place in the spec. It stays
  // untouched when no word matches.
  for (std::size_t i = 0; i < spec.words.size(); ++i) {
    if (spec.words[i] == name) {
      index = i;
      return true;
    }
  }
  unknown_variant(name, spec);
  fix_position();
  return false;
}

bool Parser::read_identifier(std::size_t& index, EnumSpec spec) {
  return read_variant_name(index, spec, "variant identifier");
}

// Accepts the name as a string, or an object with the name as its single key and null as the
// value: "a" or {"a": null}. In content mode read_enum_buffered handles both forms, with its own
// messages and without counting a nesting level.
bool Parser::read_enum(std::size_t& index, EnumSpec spec) {
  if (content_mode_) return read_enum_buffered(index, spec);
  int c = parse_whitespace();
  if (c == '"') return read_variant_name(index, spec, "variant identifier");
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '{') return peek_error(Code::expected_some_value);
  if (!enter_nesting()) return false;
  eat();
  if (!read_variant_name(index, spec, "variant identifier") || !parse_object_colon() || !read_null("unit")) {
    return false;
  }
  leave_nesting();
  c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c >= 0) return error(Code::expected_some_value);
  return error(Code::eof_while_parsing_object);
}

// A value kept aside reads an enumeration from a string or from a map with exactly one entry.
bool Parser::read_enum_buffered(std::size_t& index, EnumSpec spec) {
  int c = parse_whitespace();
  if (c == '"') return read_variant_name(index, spec, "variant identifier");
  if (c != '{') return invalid_type_ahead("string or map");
  eat();
  c = parse_whitespace();
  if (c == '}') return custom("invalid value: map, expected map with a single key");
  eat();  // the key's opening quote (the text was checked when it was kept aside)
  std::string_view name;
  // The name is still needed after skip_value, which may overwrite scratch_, so the key gets a
  // scratch string of its own.
  std::string key_scratch;
  if (!parse_str(key_scratch, name) || !parse_object_colon()) return false;
  // The value is stepped over first and read afterwards, so that a second entry or an unknown name
  // is reported before a value that is not null. index_ then returns to `value_start` for
  // read_null and moves on to `after`.
  const std::size_t value_start = index_;
  if (!skip_value()) return false;
  if (parse_whitespace() == ',') return custom("invalid value: map, expected map with a single key");
  bool found = false;
  for (std::size_t i = 0; i < spec.words.size(); ++i) {
    if (spec.words[i] == name) {
      index = i;
      found = true;
    }
  }
  if (!found) return unknown_variant(name, spec);
  const std::size_t after = index_;
  index_ = value_start;
  if (!read_null("unit")) return false;
  index_ = after;
  skip_end_map();
  return true;
}

bool Parser::read_null(std::string_view expecting) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != 'n') return invalid_type_ahead(expecting);
  eat();
  return parse_ident("ull");
}

// Accepts null alone, like read_null. The difference is in a container found instead: it is
// refused after its opening bracket has been eaten and counted as a level, so the depth limit can
// fail first.
bool Parser::read_unit(std::string_view expecting) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  if (c == '[' || c == '{') {
    // The container is opened and closed around the refusal, as a visit of it would.
    if (!enter_nesting()) return false;
    eat();
    custom(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expecting));
    leave_nesting();
    if (c == '[') {
      skip_end_seq();
    } else {
      skip_end_map();
    }
    fix_position();
    return false;
  }
  return invalid_type_ahead(expecting);
}

// Reads a record from an object or, if the spec has a text for wrong lengths, from an array
// holding the fields in order. `object` is passed on untyped to each field's read function, so it
// must be of the type the spec was made for.
bool Parser::read_struct(void* object, const StructSpec& spec) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  bool ok = false;
  if (c == '{') {
    if (!enter_nesting()) return false;
    eat();
    ok = visit_struct_map(object, spec);
    leave_nesting();
    if (ok) return end_map();
    // A failure without a position concerns the meaning, and the reader may stand right before the
    // closing brace, which is stepped over first. A syntax failure has its offset already, and the
    // text behind it is not read further.
    if (!failure_.positioned) skip_end_map();
  } else if (c == '[' && !spec.length_expecting.empty()) {
    if (!enter_nesting()) return false;
    eat();
    ok = visit_struct_seq(object, spec);
    leave_nesting();
    if (ok) return end_seq();
    if (!failure_.positioned) skip_end_seq();
  } else {
    return invalid_type_ahead(spec.expecting);
  }
  fix_position();
  return false;
}

bool Parser::visit_struct_map(void* object, const StructSpec& spec) {
  // One bit per field of the spec, which limits a spec to 32 fields.
  std::uint32_t seen = 0;
  bool first = true;
  bool present = true;
  // The key may point into this string while its value is being read, and values overwrite
  // scratch_; each nested record has its own here.
  std::string key_scratch;
  for (;;) {
    std::string_view key;
    if (!next_key(first, present, key_scratch, key)) return false;
    if (!present) break;

    std::size_t field = spec.fields.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name == key) {
        field = i;
        break;
      }
    }
    push_key(key);
    if (field == spec.fields.size()) {
      // Unknown keys are passed over, so a sender may add fields; their values must still be
      // well-formed.
      if (!parse_object_colon() || !skip_value()) return false;
    } else {
      if (seen & (1u << field)) {
        // Popped before the failure is recorded, so the path names the record; the message itself
        // names the field.
        pop_path();
        return custom(fmt::format("duplicate field `{}`", spec.fields[field].name));
      }
      seen |= 1u << field;
      if (!parse_object_colon() || !spec.fields[field].read(*this, object)) return false;
    }
    pop_path();
  }
  // Checked in spec order once the closing brace is in sight, so the first absent required field
  // is the one reported. Absent fields with another rule keep whatever `object` held before the
  // call.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!(seen & (1u << i)) && spec.fields[i].rule == Rule::required) {
      return custom(fmt::format("missing field `{}`", spec.fields[i].name));
    }
  }
  return true;
}

// Matches elements to fields by position. next_element does not eat the closing bracket, so after
// a short array each further field finds it again and must be defaulted. With three fields that
// are not defaulted, [1,2] fails as invalid length 2. Surplus elements are refused by end_seq in
// read_struct.
bool Parser::visit_struct_seq(void* object, const StructSpec& spec) {
  bool first = true;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    bool present = true;
    if (!next_element(first, present)) return false;
    if (present) {
      push_index(i);
      if (!spec.fields[i].read(*this, object)) return false;
      pop_path();
    } else if (!spec.fields[i].defaulted) {
      return custom(fmt::format("invalid length {}, expected {}", i, spec.length_expecting));
    }
  }
  return true;
}

}  // namespace tovik::json::detail

namespace tovik::json::detail {

// Moves to the next element, or sets `present` to false at the closing bracket, which is left for
// end_seq. `first` must start as true and belongs to one array: it tells whether a comma is due.
// In [1,2] the calls stop before 1, before 2 and at the bracket; in [1,] the second one fails.
bool Parser::next_element(bool& first, bool& present) {
  int c = parse_whitespace();
  present = c != ']';
  if (!present) return true;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c < 0) {
    return peek_error(Code::eof_while_parsing_list);
  } else if (!first) {
    return peek_error(Code::expected_list_comma_or_end);
  }
  first = false;
  if (c == ']') return peek_error(Code::trailing_comma);
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  return true;
}

// The object's counterpart of next_element. It also reads the key and stops behind it, so
// parse_object_colon must come next. `key` may point into `scratch` and lasts until that string
// changes.
bool Parser::next_key(bool& first, bool& present, std::string& scratch, std::string_view& key) {
  int c = parse_whitespace();
  present = c != '}';
  if (!present) return true;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c < 0) {
    return peek_error(Code::eof_while_parsing_object);
  } else if (!first) {
    return peek_error(Code::expected_object_comma_or_end);
  }
  first = false;
  if (c == '}') return peek_error(Code::trailing_comma);
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '"') return peek_error(Code::key_must_be_a_string);
  eat();
  return parse_str(scratch, key);
}

// Opens an array for a caller that reads the elements itself with next_element. After a true
// result finish_seq must follow, or the nesting level is not given back.
bool Parser::begin_seq() {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '[') return invalid_type_ahead("a sequence");
  if (!enter_nesting()) return false;
  eat();
  return true;
}

// `ok` tells whether the elements were read: if so the closing bracket is required, otherwise the
// recorded failure gets its position. Both ways give back the level that begin_seq took.
bool Parser::finish_seq(bool ok) {
  leave_nesting();
  if (ok) return end_seq();
  if (!failure_.positioned) skip_end_seq();
  fix_position();
  return false;
}

// The first of two passes over an element whose record type depends on its tag. It checks the
// whole element, finds the variant and returns the raw text, so that the fields can be read by
// read_tagged_fields once their spec is known. The text is a view, valid as long as the parsed
// text.
bool Parser::read_tagged(const TaggedSpec& spec, TaggedElement& out) {
  const int c = parse_whitespace();
  if (c < 0) return peek_error(Code::eof_while_parsing_value);
  if (c != '{' && c != '[') return invalid_type_ahead(spec.expecting);
  if (!enter_nesting()) return false;
  // Taken before the bracket is eaten, so the kept text is a complete value that can be parsed
  // again.
  const std::size_t start = index_;
  eat();
  out.is_array = c == '[';
  const bool ok = out.is_array ? visit_tagged_seq(spec, out.variant) : visit_tagged_map(spec, out.variant);
  leave_nesting();
  if (ok) {
    if (!(out.is_array ? end_seq() : end_map())) return false;
    out.text = text_.substr(start, index_ - start);
    return true;
  }
  if (!failure_.positioned) {
    if (out.is_array) {
      skip_end_seq();
    } else {
      skip_end_map();
    }
  }
  fix_position();
  return false;
}

// The tag is read where it stands (its failures name the element); every other member is checked
// and kept for the variant.
bool Parser::visit_tagged_map(const TaggedSpec& spec, std::size_t& variant) {
  bool first = true;
  bool present = true;
  bool tagged = false;
  std::string key_scratch;
  for (;;) {
    std::string_view key;
    if (!next_key(first, present, key_scratch, key)) return false;
    if (!present) break;
    if (key != spec.tag) {
      push_key(key);
      if (!parse_object_colon() || !skip_value_checked()) return false;
      pop_path();
      continue;
    }
    if (tagged) return custom(fmt::format("duplicate field `{}`", spec.tag));
    tagged = true;
    if (!parse_object_colon() || !read_identifier(variant, spec.variants)) return false;
  }
  // Known only at the closing brace, because the tag may stand behind other members.
  if (!tagged) return custom(fmt::format("missing field `{}`", spec.tag));
  return true;
}

// In the array form the tag is the first element. The rest is checked but not counted;
// read_tagged_fields judges the number once it knows the variant's fields.
bool Parser::visit_tagged_seq(const TaggedSpec& spec, std::size_t& variant) {
  bool first = true;
  bool present = false;
  if (!next_element(first, present)) return false;
  if (!present) return custom(fmt::format("invalid length 0, expected {}", spec.expecting));
  if (!read_identifier(variant, spec.variants)) return false;
  for (;;) {
    if (!next_element(first, present)) return false;
    if (!present) return true;
    if (!skip_value_checked()) return false;
  }
}

// The second pass, over an element that read_tagged has checked. The object form goes to
// read_struct, where a tag not listed in the spec is passed over as an unknown key. The array form
// steps over the tag and reads the fields by position.
bool Parser::read_tagged_fields(void* object, const StructSpec& spec, bool is_array) {
  if (!is_array) return read_struct(object, spec);
  parse_whitespace();
  eat();  // '[' of the checked element
  bool first = true;
  bool present = false;
  if (!next_element(first, present) || !skip_value()) return false;  // the tag
  std::size_t count = 0;
  for (; count < spec.fields.size(); ++count) {
    if (!next_element(first, present)) return false;
    if (!present) {
      if (spec.fields[count].defaulted) continue;
      return custom(fmt::format("invalid length {}, expected {}", count, spec.length_expecting));
    }
    if (!spec.fields[count].read(*this, object)) return false;
  }
  std::size_t given = count;
  // Surplus elements are counted to the end so that the message can give the full number. With two
  // fields and ["x",1,2,3], `count` is 2 and `given` becomes 3: invalid length 3, expected 2
  // elements in sequence. The tag is not counted.
  while (present) {
    if (!next_element(first, present)) return false;
    if (present) {
      if (!skip_value()) return false;
      ++given;
    }
  }
  if (given == count) return true;
  return custom(fmt::format("invalid length {}, expected {} element{} in sequence", given, count,
                            count == 1 ? "" : "s"));
}

// Takes over the failure of a parser that worked on another text. Its offset and path belong to
// that text, so the message alone is used, and a syntax failure becomes a custom one here, to be
// positioned by this parser.
bool Parser::adopt_failure(const Parser& content) {
  const Failure& failure = content.failure();
  return custom(failure.code == Code::custom ? failure.message : std::string(code_text(failure.code)));
}

}  // namespace tovik::json::detail
