/*
 * Reads ICE server settings from JSON, either one server or a list of them. Both paths use
 * ice_spec, whose urls entry calls read_urls while the other two fields use the stock readers.
 */
#include "shared/model/ice.hpp"

#include "shared/json/detail/parser.hpp"

namespace tovik::json {

namespace {

using detail::field;
using detail::FieldSpec;
using detail::Parser;
using detail::Rule;
using detail::StructSpec;

// "urls" is one string or an array of strings. The value is checked as a whole first, then matched
// against the two forms.
bool read_urls(Parser& parser, void* object) {
  auto& urls = static_cast<model::IceServerConfig*>(object)->urls;
  const int first = parser.parse_whitespace();
  const std::size_t start = parser.index();
  if (!parser.skip_value_checked()) return false;
  // A second parser works on the slice, so a failed match does not disturb the outer one, which
  // already stands behind the value. "a" gives one url, ["a","b"] gives two, and 5 is valid JSON
  // but reaches the custom error.
  Parser value(parser.text().substr(start, parser.index() - start), false, true);
  if (first == '"') {
    std::string url;
    if (value.read_string(url)) {
      urls.assign(1, std::move(url));
      return true;
    }
  } else if (first == '[') {
    std::vector<std::string> list;
    if (value.read_string_list(list)) {
      urls = std::move(list);
      return true;
    }
  }
  return parser.custom("data did not match any variant of untagged enum Urls");
}

// The array form is read in this order, and the count of 3 in the spec's text has to follow the
// number of fields.
constexpr FieldSpec ice_fields[] = {
    FieldSpec{"urls", Rule::required, false, &read_urls},
    field<&model::IceServerConfig::username>("username"),
    field<&model::IceServerConfig::credential>("credential"),
};
constexpr StructSpec ice_spec{"struct IceServerConfig", "struct IceServerConfig with 3 elements", ice_fields};

bool read_ice_list(Parser& parser, std::vector<model::IceServerConfig>& out) {
  if (!parser.begin_seq()) return false;
  bool first = true;
  bool present = true;
  for (;;) {
    if (!parser.next_element(first, present)) return false;
    if (!present) break;
    // The new entry is filled in place, so a failure leaves it half read in out; from_json then
    // drops the whole list.
    if (!parser.read_struct(&out.emplace_back(), ice_spec)) return false;
  }
  parser.leave_nesting();
  return parser.end_seq();
}

}  // namespace

template <>
std::expected<model::IceServerConfig, ReadError> from_json<model::IceServerConfig>(std::string_view text) {
  return detail::read_document<model::IceServerConfig>(text, ice_spec, false);
}

template <>
std::expected<std::vector<model::IceServerConfig>, ReadError> from_json<std::vector<model::IceServerConfig>>(
    std::string_view text) {
  Parser parser(text, false);
  std::vector<model::IceServerConfig> list;
  // end() runs only once the list was read; either failure is reported from the same parser.
  if (!read_ice_list(parser, list) || !parser.end()) return std::unexpected(parser.to_read_error());
  return list;
}

}  // namespace tovik::json
