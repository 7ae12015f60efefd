/*
 * Turns instants into RFC 3339 text and back without locale or stream machinery. Writing goes
 * through put_date_time, which fills a caller's buffer with fixed-width digits, and
 * append_timestamp then adds the zone. Parsing walks the text once with a shared position that
 * read_digits and expect move forward; the first mismatch ends it with nullopt, so no partial
 * result gets out.
 */
#include "shared/time.hpp"

#include <array>
#include <cstdint>

namespace tovik {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Fills the field from the right and pads with zeros: 7 in width 2 gives "07". A value too wide
// loses its leading digits, so callers must pass one that fits. No terminator is written.
char* put_digits(char* out, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Writes "YYYY-MM-DDTHH:MM:SS[.fraction]" and returns the end.
char* put_date_time(char* out, Timestamp instant) {
  // Floor rounds towards the past, so in_day is never negative. One nanosecond before 1970 gives
  // the day 1969-12-31 and 86,399,999,999,999 ns; truncation would give the wrong day and a
  // negative time.
  const auto day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{day};
  const std::int64_t in_day = (instant - day).count();

  // Nanoseconds in 64 bits span the years 1677 to 2262: always four digits.
  out = put_digits(out, static_cast<std::uint32_t>(static_cast<int>(date.year())), 4);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(date.day()), 2);
  *out++ = 'T';

  const std::int64_t seconds = in_day / 1'000'000'000;
  const auto fraction = static_cast<std::uint32_t>(in_day % 1'000'000'000);
  out = put_digits(out, static_cast<std::uint32_t>(seconds / 3600), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<std::uint32_t>(seconds / 60 % 60), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<std::uint32_t>(seconds % 60), 2);
  if (fraction != 0) {
    *out++ = '.';
    // Picks the shortest exact width: 120,000,000 ns gives ".120", 1,000 ns gives ".000001" and 1
    // ns gives ".000000001".
    if (fraction % 1'000'000 == 0) {
      out = put_digits(out, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      out = put_digits(out, fraction / 1'000, 6);
    } else {
      out = put_digits(out, fraction, 9);
    }
  }
  return out;
}

// On a bad character pos has already moved and value is partly built, so a caller has to give up
// after false, as parse_timestamp does.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& value) {
  if (pos + static_cast<std::size_t>(count) > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Timestamp now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

void append_timestamp(std::string& out, Timestamp instant, bool zulu) {
  std::array<char, 48> buffer{};
  char* end = put_date_time(buffer.data(), instant);
  out.append(buffer.data(), end);
  if (zulu) {
    out.push_back('Z');
  } else {
    out.append("+00:00", 6);
  }
}

std::string format_timestamp(Timestamp instant) {
  std::string out;
  append_timestamp(out, instant, true);
  return out;
}

std::string format_stored_timestamp(Timestamp instant) {
  std::string out;
  append_timestamp(out, instant, false);
  return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are skipped but still consumed, which keeps fraction below one second however
      // long the text is.
      if (digits < 9) {
        fraction = fraction * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is read as 5 with one digit and becomes
    // 500,000,000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours = 0;
    int offset_mins = 0;
    if (!read_digits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // Subtracting the offset may leave the day, which the addition to the date absorbs: 01:30+02:00
  // gives minus 30 minutes, so 23:30 UTC on the day before.
  const auto seconds_of_day = std::chrono::hours{hour} + std::chrono::minutes{minute - offset_minutes} +
                              std::chrono::seconds{second};
  return Timestamp{std::chrono::sys_days{date}} + seconds_of_day + nanoseconds{fraction};
}

}  // namespace tovik
