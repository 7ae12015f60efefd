#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json/detail/scan.hpp"
#include "shared/time.hpp"

namespace tovik::json {

// Appends compact JSON to one byte buffer in a single pass. Separators are derived from the buffer's
// last byte, so the writer keeps no nesting state and allocates nothing beyond the buffer's growth.
//
// Text is escaped minimally: the quotation mark and the backslash get a backslash, control characters
// the short forms \b \t \n \f \r or \u00XX; every other byte, non-ASCII text included, is copied.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out), start_(out.size()) {}

  void begin_object() {
    separate();
    out_.push_back('{');
  }
  void end_object() { out_.push_back('}'); }
  void begin_array() {
    separate();
    out_.push_back('[');
  }
  void end_array() { out_.push_back(']'); }

  // Writes the key of the next member; `name` is escaped like any text.
  void key(std::string_view name);
  // Writes a key that needs no escaping (the field names of records).
  void plain_key(std::string_view name) {
    const bool comma = needs_separator();
    const std::size_t size = out_.size();
    out_.resize_and_overwrite(size + name.size() + 4, [&](char* data, std::size_t) {
      char* at = data + size;
      if (comma) *at++ = ',';
      *at++ = '"';
      std::memcpy(at, name.data(), name.size());
      at += name.size();
      *at++ = '"';
      *at++ = ':';
      return static_cast<std::size_t>(at - data);
    });
  }

  // A key that needs no escaping followed by a text value, in one write.
  void plain_key_string(std::string_view name, std::string_view text) {
    std::uint64_t high = 0;
    if (detail::find_special(text, 0, high) != text.size()) {
      plain_key(name);
      escaped_string(text);
      return;
    }
    const bool comma = needs_separator();
    const std::size_t size = out_.size();
    out_.resize_and_overwrite(size + name.size() + text.size() + 6, [&](char* data, std::size_t) {
      char* at = data + size;
      if (comma) *at++ = ',';
      *at++ = '"';
      std::memcpy(at, name.data(), name.size());
      at += name.size();
      std::memcpy(at, "\":\"", 3);
      at += 3;
      std::memcpy(at, text.data(), text.size());
      at += text.size();
      *at++ = '"';
      return static_cast<std::size_t>(at - data);
    });
  }

  void null_value() {
    separate();
    out_.append("null", 4);
  }
  void boolean(bool value) {
    separate();
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // Shortest text that reads back to the same double ("1.0", "0.25", "1e-7"); null when not finite.
  void number(double value);
  void string(std::string_view text) {
    std::uint64_t high = 0;
    if (detail::find_special(text, 0, high) != text.size()) {
      escaped_string(text);
      return;
    }
    const bool comma = needs_separator();
    const std::size_t size = out_.size();
    out_.resize_and_overwrite(size + text.size() + 3, [&](char* data, std::size_t) {
      char* at = data + size;
      if (comma) *at++ = ',';
      *at++ = '"';
      std::memcpy(at, text.data(), text.size());
      at += text.size();
      *at++ = '"';
      return static_cast<std::size_t>(at - data);
    });
  }
  // A typed timestamp as a JSON string in the "Z" form.
  void timestamp(Timestamp instant);
  // A complete JSON value, copied verbatim.
  void raw(std::string_view json_text) {
    separate();
    out_.append(json_text);
  }

  std::string& buffer() noexcept { return out_; }

 private:
  bool needs_separator() const noexcept {
    if (out_.size() <= start_) return false;
    const char last = out_.back();
    return last != '{' && last != '[' && last != ':';
  }
  void separate() {
    if (needs_separator()) out_.push_back(',');
  }
  void escaped_string(std::string_view text);

  std::string& out_;
  std::size_t start_;
};

// Appends `text` escaped (without the surrounding quotation marks).
void append_escaped(std::string& out, std::string_view text);
// Appends the shortest round-trip text of a finite double, always with a point or an exponent.
void append_double(std::string& out, double value);

// Value writers. Records, bodies and frames add their own overloads in the model headers.
inline void write(Writer& w, std::string_view text) { w.string(text); }
inline void write(Writer& w, const std::string& text) { w.string(text); }
inline void write(Writer& w, const char* text) { w.string(text); }
inline void write(Writer& w, bool value) { w.boolean(value); }
inline void write(Writer& w, int value) { w.integer(value); }
inline void write(Writer& w, long value) { w.integer(value); }
inline void write(Writer& w, long long value) { w.integer(value); }
inline void write(Writer& w, unsigned value) { w.unsigned_integer(value); }
inline void write(Writer& w, unsigned long value) { w.unsigned_integer(value); }
inline void write(Writer& w, unsigned long long value) { w.unsigned_integer(value); }
inline void write(Writer& w, double value) { w.number(value); }
inline void write(Writer& w, Timestamp instant) { w.timestamp(instant); }

template <class T>
void write(Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null_value();
  }
}

template <class T>
void write(Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

// Appends the JSON text of `value` to `out`.
template <class T>
void append_json(std::string& out, const T& value) {
  Writer w(out);
  write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(256);
  append_json(out, value);
  return out;
}

class Array;

// A free-form JSON object for answers built on the spot. Its members are written with their keys in
// ascending byte order, whatever order they were set in; setting a key again replaces its value.
// Nested Objects sort their own keys; a record put in with `set_record` is rewritten with sorted keys.
class Object {
 public:
  Object& set(std::string_view key, std::string_view text);
  Object& set(std::string_view key, const std::string& text) { return set(key, std::string_view(text)); }
  Object& set(std::string_view key, const char* text) { return set(key, std::string_view(text)); }
  Object& set(std::string_view key, bool value);
  Object& set(std::string_view key, int value) { return set_integer(key, value); }
  Object& set(std::string_view key, long value) { return set_integer(key, value); }
  Object& set(std::string_view key, long long value) { return set_integer(key, value); }
  Object& set(std::string_view key, unsigned value) { return set_unsigned(key, value); }
  Object& set(std::string_view key, unsigned long value) { return set_unsigned(key, value); }
  Object& set(std::string_view key, unsigned long long value) { return set_unsigned(key, value); }
  Object& set(std::string_view key, double value);
  Object& set(std::string_view key, Timestamp instant);
  Object& set(std::string_view key, const Object& value);
  Object& set(std::string_view key, const Array& value);
  Object& set_null(std::string_view key);
  template <class T>
  Object& set(std::string_view key, const std::optional<T>& value) {
    return value ? set(key, *value) : set_null(key);
  }
  // A record, body or list of them: written by its own writer, then rewritten with sorted keys.
  template <class T>
  Object& set_record(std::string_view key, const T& value) {
    return set_sorted_json(key, to_json(value));
  }
  // Any JSON text; its objects are rewritten with sorted keys.
  Object& set_sorted_json(std::string_view key, std::string_view json_text);

  bool empty() const noexcept { return members_.empty(); }
  std::string str() const;
  void write_to(Writer& w) const;

 private:
  Object& put(std::string_view key, std::string rendered);
  Object& set_integer(std::string_view key, std::int64_t value);
  Object& set_unsigned(std::string_view key, std::uint64_t value);

  std::vector<std::pair<std::string, std::string>> members_;  // key, rendered value; sorted by key
};

// A free-form JSON array whose object elements are written with sorted keys.
class Array {
 public:
  Array& push(std::string_view text);
  Array& push(const std::string& text) { return push(std::string_view(text)); }
  Array& push(const char* text) { return push(std::string_view(text)); }
  Array& push(bool value);
  Array& push(int value) { return push_integer(value); }
  Array& push(long value) { return push_integer(value); }
  Array& push(long long value) { return push_integer(value); }
  Array& push(double value);
  Array& push(const Object& value);
  Array& push(const Array& value);
  Array& push_null();
  template <class T>
  Array& push_record(const T& value) {
    return push_sorted_json(to_json(value));
  }
  Array& push_sorted_json(std::string_view json_text);

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  std::string str() const;
  void write_to(Writer& w) const;

 private:
  Array& push_integer(std::int64_t value);

  std::vector<std::string> items_;  // rendered values
};

inline void write(Writer& w, const Object& value) { value.write_to(w); }
inline void write(Writer& w, const Array& value) { value.write_to(w); }

// Rewrites JSON text compactly with the keys of every object in ascending byte order. Numbers keep
// their value (integers exactly; other numbers in the shortest round-trip form). Returns the input
// unchanged when it is not valid JSON.
std::string sort_keys(std::string_view json_text);

}  // namespace tovik::json
