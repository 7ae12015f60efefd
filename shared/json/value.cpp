#include "shared/json/value.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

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

std::expected<boost::json::value, ReadError> parse_value(std::string_view text) {
  detail::Parser checker(text, false);
  if (!checker.skip_value_checked() || !checker.end()) return std::unexpected(checker.to_read_error());

  boost::json::parse_options options;
  options.max_depth = 256;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) return std::unexpected(ReadError{ReadError::Kind::syntax, ec.message()});
  return value;
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  Writer w(out);
  write_tree(w, value);
  return out;
}

std::string sort_keys(std::string_view json_text) {
  auto value = parse_value(json_text);
  if (!value) return std::string(json_text);
  return write_sorted(*value);
}

}  // namespace tovik::json
