/*
 * Builds a Timings from text by starting at the defaults and overwriting the named fields through
 * a table of member pointers. The first faulty entry ends the parse with an error, so a caller
 * never receives partly applied settings. The environment is read only when TOVIK_TEST_HOOKS is
 * defined.
 */
#include "server/base/timings.hpp"

#include <charconv>
#include <optional>
#include <cstdlib>

namespace tovik {
namespace {

using Field = Timings::Duration Timings::*;

struct NamedField {
  std::string_view name;
  Field field;
};

// A field can be set from text only if it is listed here; any other name is reported as unknown.
constexpr NamedField fields[] = {
    {"first_frame_wait", &Timings::first_frame_wait},
    {"ping_interval", &Timings::ping_interval},
    {"read_timeout", &Timings::read_timeout},
    {"grace_period", &Timings::grace_period},
    {"rate_window", &Timings::rate_window},
    {"auth_rate_window", &Timings::auth_rate_window},
    {"housekeeping_period", &Timings::housekeeping_period},
    {"ringing_limit", &Timings::ringing_limit},
    {"body_room_wait", &Timings::body_room_wait},
    {"status_batching", &Timings::status_batching},
    {"write_stall", &Timings::write_stall},
    {"reader_behind", &Timings::reader_behind},
    {"body_idle", &Timings::body_idle},
    {"orphan_grace", &Timings::orphan_grace},
};

std::optional<Timings::Duration> parse_duration(std::string_view text) {
  long long count = 0;
  // Parsing stops at the first character that is no digit, and the rest must be exactly a unit:
  // "200ms" gives 200 and "ms", while "5m" leaves "m" and is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Refuses a missing number, one too large for long long, zero and negatives.
  if (error != std::errc() || count <= 0) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit == "ms") return Timings::Duration(count);
  if (unit == "s") return std::chrono::duration_cast<Timings::Duration>(std::chrono::seconds(count));
  return std::nullopt;
}

}  // namespace

std::expected<Timings, std::string> parse_timings(std::string_view text) {
  Timings timings;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // One trailing comma is accepted because it leaves no text, but an empty entry before another
    // comma fails as an unknown timing.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = entry.find('=');
    // Without "=" the whole entry is the name, so a bare "ping_interval" is found in the table and
    // then fails as a bad duration.
    const std::string_view name = entry.substr(0, equals);
    const NamedField* named = nullptr;
    for (const auto& candidate : fields)
      if (candidate.name == name) named = &candidate;
    if (named == nullptr) return std::unexpected("unknown timing `" + std::string(name) + "`");
    auto duration = equals == std::string_view::npos ? std::nullopt : parse_duration(entry.substr(equals + 1));
    if (!duration) return std::unexpected("bad duration `" + std::string(entry) + "`");
    // When a name is repeated, the last entry wins.
    timings.*(named->field) = *duration;
  }
  return timings;
}

std::expected<Timings, std::string> timings_from_env() {
#if defined(TOVIK_TEST_HOOKS)
  // A variable set to nothing parses as an empty list and gives the defaults.
  if (const char* text = std::getenv("TOVIK_TEST_TIMINGS")) {
    auto timings = parse_timings(text);
    if (!timings) return std::unexpected("Invalid TOVIK_TEST_TIMINGS: " + timings.error());
    return timings;
  }
#endif
  return Timings{};
}

}  // namespace tovik
