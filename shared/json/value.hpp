#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "shared/json/reader.hpp"

namespace tovik::json {

// Reads any JSON text into a tree with the same rules and error texts as the typed readers: nesting
// deeper than 127 levels is refused, as is a number outside the range of a double; duplicate keys
// keep the last value. Whitespace may surround the value; anything else after it is refused.
std::expected<boost::json::value, ReadError> parse_value(std::string_view text);

// Writes a tree compactly with the keys of every object in ascending byte order; doubles in the
// shortest round-trip form ("1.0"), integers exactly.
std::string write_sorted(const boost::json::value& value);

}  // namespace tovik::json
