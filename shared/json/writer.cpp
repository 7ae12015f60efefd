/*
 * Renders JSON text. The Writer methods append keys and scalars to one output string, calling
 * separate() before the first byte of each, while append_escaped and append_double produce the
 * string and floating-point forms. Object and Array build free-form values: what is added is
 * rendered at once through a temporary Writer and kept as a finished text fragment, which write_to
 * later emits raw. Object keeps its members sorted by key, Array keeps insertion order.
 */
#include "shared/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tovik::json {

namespace {

// 0: copy as is; otherwise the character after the backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> table{};
  // Must run before the short forms below, which overwrite some of these entries: a newline ends
  // up as 'n', while byte 0x01 keeps 'u'.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

void append_exponent(std::string& out, int exponent) {
  // A double's decimal exponent has at most three digits and a sign, so the conversion always
  // fits. No plus sign is written.
  char buffer[8];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, exponent);
  out.append(buffer, result.ptr);
}

}  // namespace

// Copies the stretches between special bytes whole and escapes only the bytes where find_special
// stops. For a"b it appends a, then the escaped quote, then restarts at index 2 and appends b.
// Bytes above 0x7F pass through unchanged; the flags gathered in `high` are not used here.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::uint64_t high = 0;
  for (;;) {
    const std::size_t at = detail::find_special(text, run, high);
    out.append(text.data() + run, at - run);
    if (at == text.size()) return;
    const auto c = static_cast<unsigned char>(text[at]);
    const char escape = kEscapes[c];
    if (escape == 'u') {
      static constexpr char digits[] = "0123456789abcdef";
      const char form[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0x0F]};
      out.append(form, 6);
    } else {
      const char form[2] = {'\\', escape};
      out.append(form, 2);
    }
    run = at + 1;
  }
}

// The shortest digits that read back to `value`, laid out as "1234.0", "12.34", "0.001234", "1e30"
// or "1.234e33": plain decimal up to 16 integer digits and down to 5 leading fraction zeros.
void append_double(std::string& out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The value must be finite, since the code below relies on an exponent part. The longest
  // shortest-form text is 24 characters with at most 17 digits, so both buffers are large enough.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  char digits[24];
  std::size_t length = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus that to_chars writes is stepped
  // over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  const auto len = static_cast<int>(length);
  // kk is where the decimal point falls, counted from the first digit, and k is the number of
  // zeros needed to reach it. For 12.34 the digits are 1234 and the exponent 1, so kk = 2 and k =
  // -2.
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - len;
  // Whole numbers: 1e15 has kk = 16 and is written as 1 with fifteen zeros and ".0"; 1e16 has kk =
  // 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so kk is less than the digit count and the point falls inside the
    // digits.
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, length - static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.001234 kk is -2, giving two zeros before the digits. 0.00001 (kk = -4) is the smallest
    // power of ten written this way; 0.000001 becomes "1e-6".
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else if (length == 1) {
    out.push_back(digits[0]);
    out.push_back('e');
    append_exponent(out, kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits + 1, length - 1);
    out.push_back('e');
    append_exponent(out, kk - 1);
  }
}

void Writer::key(std::string_view name) {
  separate();
  out_.push_back('"');
  append_escaped(out_, name);
  out_.append("\":", 2);
}

void Writer::integer(std::int64_t value) {
  separate();
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) {
  separate();
  // JSON has no form for infinity or NaN, so they become null; this also keeps append_double to
  // finite values.
  if (!std::isfinite(value)) {
    out_.append("null", 4);
    return;
  }
  append_double(out_, value);
}

void Writer::escaped_string(std::string_view text) {
  separate();
  out_.push_back('"');
  append_escaped(out_, text);
  out_.push_back('"');
}

void Writer::timestamp(Timestamp instant) {
  separate();
  out_.push_back('"');
  append_timestamp(out_, instant, true);
  out_.push_back('"');
}

// --- Free-form objects and arrays ---------------------------------------------------------------

namespace {

// Runs `fill` on a new Writer over an empty string, so a fragment does not depend on the state of
// the output it will later be placed in.
template <class F>
std::string render(F&& fill) {
  std::string text;
  Writer w(text);
  fill(w);
  return text;
}

}  // namespace

// Keeps members_ sorted by key bytes and free of duplicates; the binary search relies on that
// order. Setting "b", "a", then "b" again leaves a, b, with the last value for b. `rendered` must
// be one complete JSON value, because write_to emits it raw.
Object& Object::put(std::string_view key, std::string rendered) {
  const auto at = std::lower_bound(members_.begin(), members_.end(), key,
                                   [](const auto& member, std::string_view k) { return member.first < k; });
  if (at != members_.end() && at->first == key) {
    at->second = std::move(rendered);
  } else {
    members_.emplace(at, std::string(key), std::move(rendered));
  }
  return *this;
}

Object& Object::set(std::string_view key, std::string_view text) {
  return put(key, render([&](Writer& w) { w.string(text); }));
}
Object& Object::set(std::string_view key, bool value) {
  return put(key, value ? "true" : "false");
}
Object& Object::set_integer(std::string_view key, std::int64_t value) {
  return put(key, render([&](Writer& w) { w.integer(value); }));
}
Object& Object::set_unsigned(std::string_view key, std::uint64_t value) {
  return put(key, render([&](Writer& w) { w.unsigned_integer(value); }));
}
Object& Object::set(std::string_view key, double value) {
  return put(key, render([&](Writer& w) { w.number(value); }));
}
Object& Object::set(std::string_view key, Timestamp instant) {
  return put(key, render([&](Writer& w) { w.timestamp(instant); }));
}
// Nested values are stored as text, so later changes to `value` do not show up in this object.
Object& Object::set(std::string_view key, const Object& value) { return put(key, value.str()); }
Object& Object::set(std::string_view key, const Array& value) { return put(key, value.str()); }
Object& Object::set_null(std::string_view key) { return put(key, "null"); }
// Text that does not parse is stored as given, so the caller must pass valid JSON.
Object& Object::set_sorted_json(std::string_view key, std::string_view json_text) {
  return put(key, sort_keys(json_text));
}

void Object::write_to(Writer& w) const {
  w.begin_object();
  for (const auto& [key, rendered] : members_) {
    // Keys are stored unescaped and escaped only here, whereas the values were escaped when they
    // were rendered.
    w.key(key);
    w.raw(rendered);
  }
  w.end_object();
}

std::string Object::str() const {
  return render([&](Writer& w) { write_to(w); });
}

Array& Array::push(std::string_view text) {
  items_.push_back(render([&](Writer& w) { w.string(text); }));
  return *this;
}
Array& Array::push(bool value) {
  items_.emplace_back(value ? "true" : "false");
  return *this;
}
Array& Array::push_integer(std::int64_t value) {
  items_.push_back(render([&](Writer& w) { w.integer(value); }));
  return *this;
}
Array& Array::push(double value) {
  items_.push_back(render([&](Writer& w) { w.number(value); }));
  return *this;
}
Array& Array::push(const Object& value) {
  items_.push_back(value.str());
  return *this;
}
Array& Array::push(const Array& value) {
  items_.push_back(value.str());
  return *this;
}
Array& Array::push_null() {
  items_.emplace_back("null");
  return *this;
}
// The text is reordered by key inside its objects; its place among the items is simply the end, as
// with the other push methods.
Array& Array::push_sorted_json(std::string_view json_text) {
  items_.push_back(sort_keys(json_text));
  return *this;
}

void Array::write_to(Writer& w) const {
  w.begin_array();
  for (const auto& rendered : items_) w.raw(rendered);
  w.end_array();
}

std::string Array::str() const {
  return render([&](Writer& w) { write_to(w); });
}

}  // namespace tovik::json
