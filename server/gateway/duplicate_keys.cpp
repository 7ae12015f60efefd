/*
 * Parses a JSON text once, without building a value, to learn whether an object in it repeats a
 * key. Boost.JSON's basic_parser reports each event to KeyTracker, which stacks one key set per
 * open object, so a key is compared only with those of its own object. The flag is never reset, so
 * one tracker serves one text.
 */
#include "server/gateway/duplicate_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace tovik::gateway {

namespace {

using boost::system::error_code;

// Records the keys of every open object and notes the first repetition.
struct KeyTracker {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<std::unordered_set<std::string>> open_objects;
  // Collects the current key's pieces; it has to be empty again before the next key starts.
  std::string key;
  bool duplicate = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    open_objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    open_objects.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(std::string_view part, std::size_t, error_code&) {
    key.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, error_code&) {
    key.append(part);
    // {"a":1,"a":2} fails the second insert and sets the flag; {"a":{"a":1}} does not, as the
    // inner "a" goes into the inner object's set.
    if (!open_objects.back().insert(key).second) duplicate = true;
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

}  // namespace

bool has_duplicate_keys(std::string_view json_text) {
  boost::json::basic_parser<KeyTracker> parser(boost::json::parse_options{});
  error_code error;
  // The false says that no more input follows, so a text that breaks off is an error rather than a
  // pause.
  parser.write_some(false, json_text.data(), json_text.size(), error);
  return !error && parser.handler().duplicate;
}

}  // namespace tovik::gateway
