/*
 * Turns JSON text into a boost::json tree, and a tree back into text with sorted keys. parse_value
 * drives build_value over one Parser; containers recurse through build_array and build_object, and
 * a false return unwinds to parse_value, which takes the error from the parser. In the other
 * direction write_sorted walks a tree with write_tree into a Writer, and sort_keys chains both.
 * The build functions share the Parser's position, nesting count and recorded failure.
 */
#include "shared/json/value.hpp"

#include <algorithm>
#include <vector>

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "shared/json/detail/parser.hpp"
#include "shared/json/writer.hpp"

namespace tovik::json {

namespace {

void write_tree(Writer& w, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      w.null_value();
      return;
    case boost::json::kind::bool_:
      w.boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      w.integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      w.unsigned_integer(value.get_uint64());
      return;
    case boost::json::kind::double_:
      w.number(value.get_double());
      return;
    case boost::json::kind::string:
      w.string(std::string_view(value.get_string()));
      return;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& item : value.get_array()) write_tree(w, item);
      w.end_array();
      return;
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers leaves the const tree untouched and copies no values. The keys of one
      // object are unique, so an unstable sort still gives one fixed order; comparison is by byte,
      // so "B" comes before "a".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.begin_object();
      for (const auto* member : members) {
        w.key(std::string_view(member->key()));
        write_tree(w, member->value());
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

namespace {

using detail::Code;
using detail::Number;
using detail::Parser;

bool build_value(Parser& p, boost::json::value& out);

// Expects the opening bracket to be eaten already and leaves the closing one to end_seq in
// build_value.
bool build_array(Parser& p, boost::json::value& out) {
  auto& array = out.emplace_array();
  bool first = true;
  bool present = true;
  for (;;) {
    if (!p.next_element(first, present)) return false;
    if (!present) break;
    // The element is built in place; the reference stays valid because nothing else is appended to
    // this array until the nested call returns.
    if (!build_value(p, array.emplace_back(nullptr))) return false;
  }
  return true;
}

bool build_object(Parser& p, boost::json::value& out) {
  auto& object = out.emplace_object();
  // A key with an escape points into this buffer, so the key is usable only until the next
  // next_key call. Nested values decode into buffers of their own and cannot overwrite it.
  std::string key_scratch;
  bool first = true;
  bool present = true;
  for (;;) {
    std::string_view key;
    if (!p.next_key(first, present, key_scratch, key)) return false;
    if (!present) break;
    if (!p.parse_object_colon()) return false;
    boost::json::value member;
    if (!build_value(p, member)) return false;
    // A repeated key overwrites the earlier value: {"a":1,"a":2} yields a = 2. The key's bytes are
    // copied into the object here.
    object.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(member));
  }
  return true;
}

// Integers that fit are stored as int64, so equal numbers get the same kind: 5 becomes int64,
// while 9223372036854775808, one above the int64 maximum, stays uint64. The caller has eaten a
// minus sign but not a leading digit.
bool build_number(Parser& p, bool positive, boost::json::value& out) {
  Number n;
  if (!p.parse_integer(positive, n)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
      } else {
        out = n.u;
      }
      return true;
    case Number::Kind::i64:
      out = n.i;
      return true;
    case Number::Kind::f64:
      out = n.f;
      return true;
  }
  return true;
}

// One value into the tree, with the reader's rules: nesting limit, numbers within a double's range.
bool build_value(Parser& p, boost::json::value& out) {
  const int c = p.parse_whitespace();
  if (c < 0) return p.peek_error(Code::eof_while_parsing_value);
  switch (c) {
    case 'n':
      p.eat();
      // Set before the rest of the word is checked; if that check fails, parse_value discards the
      // whole tree.
      out = nullptr;
      return p.parse_ident("ull");
    case 't':
      p.eat();
      out = true;
      return p.parse_ident("rue");
    case 'f':
      p.eat();
      out = false;
      return p.parse_ident("alse");
    case '-':
      p.eat();
      return build_number(p, false, out);
    case '"': {
      p.eat();
      std::string scratch;
      std::string_view text;
      if (!p.parse_str(scratch, text)) return false;
      out = boost::json::string_view(text.data(), text.size());
      return true;
    }
    case '[':
      // The count starts at 128 and is refused on reaching 0, so 127 levels open and the 128th
      // bracket fails. The bracket is still ahead at this point because the error offset is taken
      // one past the current index. Failure paths skip leave_nesting, since the parser is not used
      // for further reading after one.
      if (!p.enter_nesting()) return false;
      p.eat();
      if (!build_array(p, out)) return false;
      p.leave_nesting();
      return p.end_seq();
    case '{':
      if (!p.enter_nesting()) return false;
      p.eat();
      if (!build_object(p, out)) return false;
      p.leave_nesting();
      return p.end_map();
    default:
      if (c >= '0' && c <= '9') return build_number(p, true, out);
      return p.peek_error(Code::expected_some_value);
  }
}

}  // namespace

std::expected<boost::json::value, ReadError> parse_value(std::string_view text) {
  Parser parser(text, false);
  boost::json::value value;
  if (!build_value(parser, value) || !parser.end()) return std::unexpected(parser.to_read_error());
  return value;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  Writer w(out);
  write_tree(w, value);
  return out;
}

// Also normalises spacing and number forms: {"b": 1.50, "a": 2} becomes {"a":2,"b":1.5}. Text that
// parse_value refuses is returned unchanged.
std::string sort_keys(std::string_view json_text) {
  auto value = parse_value(json_text);
  if (!value) return std::string(json_text);
  return write_sorted(*value);
}

}  // namespace tovik::json
