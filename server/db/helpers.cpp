/*
 * Parses RFC 3339 text into timestamps, and carries out the message insert and channel deletes
 * that take several statements. The parser checks fixed positions first, then the optional
 * fraction and the zone, and parse_dt turns any refusal into a default value. The insert numbers a
 * message within its channel and reads the number back. The deletes build on each other: removing
 * a channel first removes its messages and what hangs on them, and hands back the attachment ids
 * collected beforehand.
 */
#include "server/db/helpers.hpp"

#include <array>
#include <charconv>

namespace tovik::db {

namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // A field that would run past the end gives nothing, which also lets callers take a successful
  // read as proof of the text's length.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// So 2000 and 2024 are leap years, while 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it is used as an index; parse_rfc3339 tests it before calling.
  return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// "YYYY-MM-DD" "T"|"t"|" " "hh:mm:ss" [ "." digits ] ( "Z"|"z" | ("+"|"-") "hh:mm" ).
std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The digits of the seconds end at position 18, so the text is known to have at least 19
  // characters and these positions can be read.
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds. The sum at the end carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t nanos = 0;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are passed over without rounding, which also keeps the number from
      // overflowing.
      if (kept < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
    // Scales a shorter fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
    // times, giving 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
    fraction = nanoseconds(nanos);
  }
  // A time without a zone is refused and not taken as UTC.
  if (pos >= text.size()) return std::nullopt;

  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto off_hour = digits(text, pos + 1, 2);
    const auto off_minute = digits(text, pos + 4, 2);
    // The colon is looked at only after the minute digits were read, which proves that its
    // position exists.
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) {
      return std::nullopt;
    }
    offset = minutes(sign * (*off_hour * 60 + *off_minute));
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  const sys_days date = year_month_day{std::chrono::year{*year},
                                       std::chrono::month{static_cast<unsigned>(*month)},
                                       std::chrono::day{static_cast<unsigned>(*day)}};
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  return Timestamp{date} + hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset;
}

}  // namespace

// Unreadable text gives the epoch, which a caller cannot tell from a real 1970-01-01T00:00:00Z.
Timestamp parse_dt(std::string_view text) {
  return parse_rfc3339(text).value_or(Timestamp{});
}

}  // namespace tovik::db

namespace tovik::db {

Result<InsertedMessage> insert_message_with_sequence(Connection& conn, std::string_view id,
                                                     std::string_view channel_id,
                                                     std::string_view author_id,
                                                     std::string_view content,
                                                     std::string_view nonce,
                                                     std::string_view created_at,
                                                     std::optional<std::string_view> reply_to_id) {
  // The next number is computed inside the insert itself, so no other write can come between
  // finding the maximum and using it. The first message of a channel gets 1, and one after a
  // maximum of 7 gets 8. channel_id is bound twice, for its column and for the subquery.
  auto inserted = conn.execute(
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, "
      "reply_to_id) VALUES (?, ?, ?, ?, ?, "
      "(SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE channel_id = ?), ?, ?)",
      id, channel_id, author_id, content, nonce, channel_id, created_at, reply_to_id);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto sequence = conn.query_one<std::int64_t>("SELECT sequence FROM messages WHERE id = ?", id);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return InsertedMessage{std::string(id), *sequence};
}

namespace {

// Matches rows that name the channel themselves or belong to one of its messages. ?1 stands in
// both places, so the channel id is bound once.
constexpr std::string_view kOfChannel =
    " WHERE channel_id = ?1 OR message_id IN (SELECT id FROM messages WHERE channel_id = ?1)";

Result<void> delete_of_channel(Connection& conn, std::string_view table,
                               std::string_view channel_id) {
  // A table name cannot be a bound parameter, so it is joined into the text and must come from a
  // fixed list in the code.
  const std::string sql = "DELETE FROM " + std::string(table) + std::string(kOfChannel);
  auto deleted = conn.execute(sql, channel_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace

Result<std::vector<std::string>> cascade_delete_messages_for_channel(Connection& conn,
                                                                     std::string_view channel_id) {
  // Read before the deletes, since afterwards the ids could no longer be found.
  auto attachment_ids = conn.query_all<std::string>(
      "SELECT DISTINCT id FROM attachments" + std::string(kOfChannel), channel_id);
  if (!attachment_ids) return std::unexpected(std::move(attachment_ids.error()));
  // These tables go before `messages`, because their condition looks up the channel's messages. No
  // transaction is opened here, so a caller who wants a failure to undo the earlier deletes must
  // hold one.
  for (std::string_view table : {"pinned_messages", "reactions", "attachments"}) {
    if (auto deleted = delete_of_channel(conn, table, channel_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  if (auto deleted = conn.execute("DELETE FROM messages WHERE channel_id = ?", channel_id);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return attachment_ids;
}

Result<std::vector<std::string>> cascade_delete_channel(Connection& conn,
                                                        std::string_view channel_id) {
  auto attachment_ids = cascade_delete_messages_for_channel(conn, channel_id);
  if (!attachment_ids) return attachment_ids;
  // The channel's own row goes last, after the rows that refer to it.
  for (std::string_view sql : {"DELETE FROM voice_states WHERE channel_id = ?",
                               "DELETE FROM channel_overrides WHERE channel_id = ?",
                               "DELETE FROM channels WHERE id = ?"}) {
    if (auto deleted = conn.execute(sql, channel_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return attachment_ids;
}

}  // namespace tovik::db
