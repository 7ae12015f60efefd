#pragma once

// The reading core behind from_json: a pull parser over one text that reads straight into typed
// values, with the error texts, positions and key paths of the interface. Included only by shared/
// (the field tables in shared/model/detail among them), the JSON fuzz target and tovik-typegen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/json/reader.hpp"
#include "shared/model/enums.hpp"

namespace tovik::json::detail {

enum class Code : std::uint8_t {
  custom,  // a data error; the text is in Failure::message
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view code_text(Code code);

struct Failure {
  Code code = Code::custom;
  std::string message;  // for Code::custom
  std::string path;     // empty at the top level
  std::size_t offset = 0;
  bool positioned = false;
};

// A parsed JSON number as the reader classifies it: non-negative integers as u64, negative ones as
// i64, everything else (fractions, exponents, integers beyond 64 bits, -0) as f64.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a struct body is read.
enum class Rule : std::uint8_t {
  required,     // absent key: missing field
  optional,     // absent or null: no value
  three_state,  // absent / null / value
  has_default,  // absent key keeps the member's initial value; null is a wrong type
};

class Parser;

struct FieldSpec {
  std::string_view name;
  Rule rule;
  bool defaulted;  // may be missing from the end of the array form
  bool (*read)(Parser& parser, void* object);
};

struct StructSpec {
  std::string_view expecting;  // "struct LoginRequest", "struct variant WsClientMessage::Ping"
  std::string_view length_expecting;  // "struct LoginRequest with 2 elements"; empty: no array form
  std::span<const FieldSpec> fields;
};

// Words of an enumeration with the text naming them in unknown-variant messages.
struct EnumSpec {
  std::span<const std::string_view> words;
};

// An internally tagged enumeration: an object with the tag key anywhere among its keys, or an array
// whose first element is the tag and whose rest are the variant's fields in order.
struct TaggedSpec {
  std::string_view tag;        // "kind"
  std::string_view expecting;  // "internally tagged enum LayoutItem"
  EnumSpec variants;           // wire names, in the order of the alternatives
};

// A tagged element read whole: its variant and its text, from which the variant's fields are read.
struct TaggedElement {
  std::size_t variant = 0;
  std::string_view text;
  bool is_array = false;
};

class Parser {
 public:
  // `track_path`: record the key path of a failure inside a field. `content_mode`: the text is a
  // value kept aside (already checked); enumerations then read as a buffered value does.
  Parser(std::string_view text, bool track_path, bool content_mode = false)
      : text_(text), track_path_(track_path), content_mode_(content_mode) {}

  // --- Stream primitives -------------------------------------------------------------------------
  int peek() const noexcept { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() noexcept { ++index_; }
  int next() noexcept {
    if (index_ >= text_.size()) return -1;
    return static_cast<unsigned char>(text_[index_++]);
  }
  int parse_whitespace() noexcept {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return -1;
  }
  std::size_t index() const noexcept { return index_; }
  std::string_view text() const noexcept { return text_; }
  bool content_mode() const noexcept { return content_mode_; }

  // --- Failures (all return false) --------------------------------------------------------------
  bool error(Code code) { return fail_at(code, index_); }
  bool peek_error(Code code) { return fail_at(code, index_ + 1 < text_.size() ? index_ + 1 : text_.size()); }
  // A data error whose position is filled in by the enclosing value reader.
  bool custom(std::string message);
  void fix_position() noexcept {
    if (failed_ && !failure_.positioned) {
      failure_.offset = index_;
      failure_.positioned = true;
    }
  }
  bool failed() const noexcept { return failed_; }
  const Failure& failure() const noexcept { return failure_; }
  Failure take_failure() { return std::move(failure_); }
  // Turns the failure into the interface's error value.
  ReadError to_read_error() const;

  // --- Key path ---------------------------------------------------------------------------------
  void push_key(std::string_view key) {
    if (track_path_) path_.push_back({key, 0, false});
  }
  void push_index(std::size_t index) {
    if (track_path_) path_.push_back({{}, index, true});
  }
  void pop_path() {
    if (track_path_) path_.pop_back();
  }

  // --- Nesting ----------------------------------------------------------------------------------
  // Entered before eating "[" or "{" of a value read into the result or kept aside.
  bool enter_nesting() {
    if (--remaining_depth_ == 0) return peek_error(Code::recursion_limit_exceeded);
    return true;
  }
  void leave_nesting() noexcept { ++remaining_depth_; }

  // --- Lexical pieces ---------------------------------------------------------------------------
  bool parse_ident(std::string_view rest);
  // After the opening quote: the decoded text, pointing into the input when it has no escape and
  // into `scratch` otherwise. Checks UTF-8.
  bool parse_str(std::string& scratch, std::string_view& out);
  bool ignore_str();
  bool parse_integer(bool positive, Number& out);
  bool parse_object_colon();
  // Closing of a sequence or map whose contents were read successfully.
  bool end_seq();
  bool end_map();
  // What the closing readers consume after a failed visit (their own errors are dropped).
  void skip_end_seq() noexcept;
  void skip_end_map() noexcept;
  // Inside an array: steps over the comma before the next element; `present` is false at the end.
  bool next_element(bool& first, bool& present);
  // Inside an object: steps over the comma before the next member and reads its key (as parse_str
  // does), leaving the colon ahead; `present` is false at the closing brace, which is not eaten.
  bool next_key(bool& first, bool& present, std::string& scratch, std::string_view& key);
  // An array value ahead: opens it (a wrong type is refused as "a sequence").
  bool begin_seq();
  // Closes an array opened by begin_seq after its elements were read (`ok`) or one failed.
  bool finish_seq(bool ok);
  // The end of the text: only whitespace may follow.
  bool end();

  // --- Whole values -----------------------------------------------------------------------------
  // Describes the value ahead as a wrong type ("invalid type: integer `5`, expected a string").
  bool invalid_type_ahead(std::string_view expecting);
  // Steps over any value without recursion and without building anything.
  bool skip_value();
  // Steps over any value as if keeping it aside as a tree: nesting counts toward the limit and every
  // number must fit a double.
  bool skip_value_checked();

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out) { return read_integer(out, "i64"); }
  bool read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
  bool read_string_list(std::vector<std::string>& out);
  // An enumeration: "word", or {"word":null}.
  bool read_enum(std::size_t& index, EnumSpec spec);
  // A variant name that must be a string.
  bool read_identifier(std::size_t& index, EnumSpec spec);
  // A value that must be null ("expecting" names the wanted kind in the refusal).
  bool read_null(std::string_view expecting);
  // The payload of a variant without payload: null. Other values are stepped over as a visit of them
  // would before the refusal.
  bool read_unit(std::string_view expecting);
  // An object (or, when the spec has an array form, an array) read field by field.
  bool read_struct(void* object, const StructSpec& spec);
  // The tag and the whole of an internally tagged element. Failures of the tag or of the element's
  // shape are positioned here; the variant's fields are read afterwards with read_tagged_fields.
  bool read_tagged(const TaggedSpec& spec, TaggedElement& out);
  // On a parser over TaggedElement::text (content mode): the variant's fields, from the object or
  // from the array elements after the tag.
  bool read_tagged_fields(void* object, const StructSpec& spec, bool is_array);
  // Takes over the failure of a parser over a kept value: its text, without position or path of its
  // own (the enclosing reader places it, the path ends at the element).
  bool adopt_failure(const Parser& content);

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };

  bool fail_at(Code code, std::size_t offset);
  bool read_integer(std::int64_t& out, std::string_view expecting);
  bool read_integer(std::int32_t& out, std::string_view expecting);
  bool parse_integer_value(Number& out, std::string_view expecting);
  bool parse_escape(std::string& out);
  bool ignore_escape();
  bool decode_hex_escape(std::uint16_t& out);
  bool parse_number_rest(bool positive, std::uint64_t significand, std::size_t start, Number& out,
                         bool is_float);
  bool parse_float(bool positive, std::size_t start, Number& out);
  bool ignore_integer();
  bool visit_struct_map(void* object, const StructSpec& spec);
  bool visit_struct_seq(void* object, const StructSpec& spec);
  bool visit_tagged_map(const TaggedSpec& spec, std::size_t& variant);
  bool visit_tagged_seq(const TaggedSpec& spec, std::size_t& variant);
  bool read_variant_name(std::size_t& index, EnumSpec spec, std::string_view expecting);
  bool read_enum_buffered(std::size_t& index, EnumSpec spec);
  bool unknown_variant(std::string_view name, EnumSpec spec);
  std::string render_path() const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  bool track_path_;
  bool content_mode_;
  bool failed_ = false;
  Failure failure_;
  std::vector<Segment> path_;
  std::string scratch_;
  std::string open_containers_;  // skip_value's stack of open brackets
};

// The serde-style message for a one-of list: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words);
// Rust-style quoted text for "string \"...\"" in wrong-type messages.
void append_debug_quoted(std::string& out, std::string_view text);

// --- Typed value dispatch used by field tables -----------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPatch : std::false_type {};
template <class T>
struct IsPatch<Patch<T>> : std::true_type {};

template <class E>
EnumSpec enum_spec() {
  return EnumSpec{std::span<const std::string_view>(model::EnumWords<E>::words)};
}

inline bool read_value(Parser& p, std::string& out) { return p.read_string(out); }
inline bool read_value(Parser& p, bool& out) { return p.read_bool(out); }
inline bool read_value(Parser& p, std::int64_t& out) { return p.read_i64(out); }
inline bool read_value(Parser& p, std::int32_t& out) { return p.read_i32(out); }
inline bool read_value(Parser& p, std::vector<std::string>& out) { return p.read_string_list(out); }

template <class E>
  requires std::is_enum_v<E>
bool read_value(Parser& p, E& out) {
  std::size_t index = 0;
  if (!p.read_enum(index, enum_spec<E>())) return false;
  out = static_cast<E>(index);
  return true;
}

// Consumes a null ahead, if there is one.
inline bool take_null(Parser& p, bool& was_null) {
  was_null = p.parse_whitespace() == 'n';
  if (!was_null) return true;
  p.eat();
  return p.parse_ident("ull");
}

template <class T>
bool read_value(Parser& p, std::optional<T>& out) {
  bool was_null = false;
  if (!take_null(p, was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(p, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(Parser& p, Patch<T>& out) {
  bool was_null = false;
  if (!take_null(p, was_null)) return false;
  if (was_null) {
    out.set_null();
    return true;
  }
  T value{};
  if (!read_value(p, value)) return false;
  out.set(std::move(value));
  return true;
}

// An array of any element type with a read_value overload; failures name the element's index.
template <class T>
bool read_value(Parser& p, std::vector<T>& out) {
  if (!p.begin_seq()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    bool present = false;
    if (!p.next_element(first, present)) return p.finish_seq(false);
    if (!present) return p.finish_seq(true);
    p.push_index(out.size());
    if (!read_value(p, out.emplace_back())) return p.finish_seq(false);
    p.pop_path();
  }
}

template <class Variant, std::size_t I>
bool read_tagged_alternative(Parser& content, Variant& out, const StructSpec& spec, bool is_array) {
  std::variant_alternative_t<I, Variant> value{};
  if (!content.read_tagged_fields(&value, spec, is_array)) return false;
  out = std::move(value);
  return true;
}

// An internally tagged enumeration into a std::variant of structs; `alternatives[i]` describes the
// fields of alternative i (with its array form). As with any value kept aside before it is read,
// a failure among the fields names the element, not the field, and is placed by the enclosing reader.
template <class Variant>
bool read_internally_tagged(Parser& p, Variant& out, const TaggedSpec& spec,
                            std::span<const StructSpec> alternatives) {
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{&read_tagged_alternative<Variant, I>...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  TaggedElement element;
  if (!p.read_tagged(spec, element)) return false;
  Parser content(element.text, false, true);
  if (readers[element.variant](content, out, alternatives[element.variant], element.is_array)) return true;
  return p.adopt_failure(content);
}

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
bool read_member(Parser& p, void* object) {
  using Traits = MemberPointer<decltype(Member)>;
  return read_value(p, static_cast<typename Traits::Class*>(object)->*Member);
}

// A field read by the member's own type: plain values are required, std::optional optional,
// Patch three-state; `defaulted` lets it be missing from the end of the array form.
template <auto Member>
constexpr FieldSpec field(std::string_view name, bool defaulted = false) {
  using Type = typename MemberPointer<decltype(Member)>::Type;
  const Rule rule = IsPatch<Type>::value      ? Rule::three_state
                    : IsOptional<Type>::value ? Rule::optional
                                              : Rule::required;
  return FieldSpec{name, rule, defaulted || rule == Rule::three_state, &read_member<Member>};
}

// A field whose absence keeps the member's initial value.
template <auto Member>
constexpr FieldSpec field_with_default(std::string_view name) {
  return FieldSpec{name, Rule::has_default, true, &read_member<Member>};
}

// Reads a whole text as one struct and requires the end after it.
template <class T>
std::expected<T, ReadError> read_document(std::string_view text, const StructSpec& spec, bool track_path) {
  Parser parser(text, track_path);
  T value{};
  if (!parser.read_struct(&value, spec) || !parser.end()) return std::unexpected(parser.to_read_error());
  return value;
}

}  // namespace tovik::json::detail
