#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// An instant in UTC with nanosecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// RFC 3339 in UTC ending in "Z": no fraction on a whole second, otherwise 3, 6 or 9 digits, the fewest
// that are exact ("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.120Z"). The JSON form.
std::string format_timestamp(Timestamp instant);

// The same text with the zone written "+00:00" instead of "Z": the form kept in the database.
std::string format_stored_timestamp(Timestamp instant);

// Appends the text of format_timestamp (zulu) or format_stored_timestamp (!zulu) to out.
void append_timestamp(std::string& out, Timestamp instant, bool zulu);

// Reads RFC 3339 text: date, "T" (or "t" or a space), time with an optional fraction of any length
// (digits past the ninth are dropped), and "Z", "z" or a numeric offset "+HH:MM" / "-HH:MM".
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace tovik
