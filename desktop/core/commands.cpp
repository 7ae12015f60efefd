/*
 * Checks a command's JSON arguments against its declared keys and types, then hands them out as
 * typed values. read_args does all the refusing and returns an Args that owns a copy of the
 * object. The accessors of Args trust that check and do not repeat it, so each must be called with
 * a key whose declared type fits. The checks and the numeric accessors share whole_number, so both
 * accept the same numbers.
 */
#include "desktop/core/commands.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace tovik_app {
namespace {

// A JSON number that is a whole number from 0 to `max`; page scripts send every number as a double.
std::optional<std::uint64_t> whole_number(const boost::json::value& value, std::uint64_t max) {
  if (value.is_uint64()) {
    const std::uint64_t n = value.get_uint64();
    return n <= max ? std::optional(n) : std::nullopt;
  }
  if (value.is_int64()) {
    const std::int64_t n = value.get_int64();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  // 3.0 gives 3, while 3.5, -1.0, NaN and infinity give nullopt.
  if (value.is_double()) {
    const double d = value.get_double();
    // The bound is 2^64, the first double too large for the cast, which would be undefined from
    // there on. Comparing with `max` as a double would not do, since 2^64 - 1 rounds up to 2^64.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    const auto n = static_cast<std::uint64_t>(d);
    return n <= max ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

// Completes the "must be ..." refusal in read_args, so each phrase has to state the same range
// that matches enforces.
std::string_view expectation(ArgType type) {
  switch (type) {
    case ArgType::text: return "a text";
    case ArgType::boolean: return "a boolean";
    case ArgType::u32: return "a whole number from 0 to 4294967295";
    case ArgType::u64: return "a whole number from 0 to 18446744073709551615";
    case ArgType::number: return "a number";
    case ArgType::json: return "a JSON value";
    case ArgType::text_list: return "a list of texts";
    case ArgType::byte_list: return "a list of numbers from 0 to 255";
    case ArgType::object_list: return "a list of objects";
    case ArgType::channel: return "a channel name";
  }
  return "a value";
}

// read_args deals with a top-level null before calling this, but a null inside a list does arrive
// here and fails the element check. Empty lists pass.
bool matches(ArgType type, const boost::json::value& value) {
  switch (type) {
    case ArgType::text:
    case ArgType::channel: return value.is_string();
    case ArgType::boolean: return value.is_bool();
    case ArgType::u32: return whole_number(value, std::numeric_limits<std::uint32_t>::max()).has_value();
    case ArgType::u64: return whole_number(value, std::numeric_limits<std::uint64_t>::max()).has_value();
    case ArgType::number: return value.is_number();
    case ArgType::json: return true;
    case ArgType::text_list:
      if (!value.is_array()) return false;
      for (const auto& item : value.get_array()) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::byte_list:
      if (!value.is_array()) return false;
      for (const auto& item : value.get_array()) {
        if (!whole_number(item, 255)) return false;
      }
      return true;
    case ArgType::object_list:
      if (!value.is_array()) return false;
      for (const auto& item : value.get_array()) {
        if (!item.is_object()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

// Treats an explicit null like a missing key, the same rule read_args applies, so the optional
// accessors need only one test.
const boost::json::value* Args::find(std::string_view key) const {
  const auto* value = object_.if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Dereferences without a check, so the key must be declared required; for an optional key find may
// return nullptr. The view points into the object held by this Args and must not outlive it.
std::string_view Args::text(std::string_view key) const { return find(key)->get_string(); }

std::optional<std::string_view> Args::optional_text(std::string_view key) const {
  const auto* value = find(key);
  return value ? std::optional<std::string_view>(value->get_string()) : std::nullopt;
}

bool Args::boolean(std::string_view key) const { return find(key)->get_bool(); }

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const auto* value = find(key);
  return value ? std::optional(value->get_bool()) : std::nullopt;
}

// Meant for u32 and u64 keys: a key declared as `number` may hold 1.5, for which whole_number
// returns nullopt and the dereference is undefined.
std::uint64_t Args::number(std::string_view key) const {
  return *whole_number(*find(key), std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint64_t> Args::optional_number(std::string_view key) const {
  const auto* value = find(key);
  return value ? whole_number(*value, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
}

// Integers are converted too, and those beyond 2^53 may lose precision.
double Args::real(std::string_view key) const { return find(key)->to_number<double>(); }

// Looks the key up directly instead of through find. The static null gives the returned reference
// something to bind to when the key is absent.
const boost::json::value& Args::json(std::string_view key) const {
  static const boost::json::value null_value;
  const auto* value = object_.if_contains(key);
  return value ? *value : null_value;
}

// An absent key and an empty list both give an empty vector, so a caller cannot tell them apart.
std::vector<std::string> Args::texts(std::string_view key) const {
  std::vector<std::string> out;
  if (const auto* value = find(key)) {
    for (const auto& item : value->get_array()) out.emplace_back(item.get_string());
  }
  return out;
}

// The string carries raw bytes, not text: 0 is kept as a byte, and 200 becomes the char with that
// bit pattern. The range check in matches is what makes the dereference valid.
std::string Args::bytes(std::string_view key) const {
  std::string out;
  if (const auto* value = find(key)) {
    out.reserve(value->get_array().size());
    for (const auto& item : value->get_array()) out += static_cast<char>(*whole_number(item, 255));
  }
  return out;
}

std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                           const boost::json::value& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return std::unexpected(fmt::format("{}: the arguments must be an object", command));
  }
  // A copy, so the result does not depend on the caller's JSON value staying alive.
  boost::json::object object = arguments.is_object() ? arguments.get_object() : boost::json::object{};
  for (const ArgSpec& spec : specs) {
    const auto* value = object.if_contains(spec.key);
    // This comes before the type check so that an optional null is skipped, not refused for its
    // type. It also means that a required `json` argument cannot be null. Specs are tried in
    // order, and the first failure is the one reported.
    if (value == nullptr || value->is_null()) {
      if (spec.required) return std::unexpected(fmt::format("{}: argument \"{}\" is missing", command, spec.key));
      continue;
    }
    if (!matches(spec.type, *value)) {
      return std::unexpected(
          fmt::format("{}: argument \"{}\" must be {}", command, spec.key, expectation(spec.type)));
    }
  }
  return Args(std::move(object));
}

std::string unknown_command(std::string_view command) { return fmt::format("unknown command \"{}\"", command); }

std::string command_not_allowed(std::string_view command) {
  return fmt::format("command \"{}\" is not allowed", command);
}

}  // namespace tovik_app
