#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::json {

// Why a text could not be read. `syntax` covers malformed JSON and a premature end; `data` a
// well-formed value that does not fit the target type. The message ends " at line L column C"
// (column: bytes of that line already consumed) and, for a failure inside a field of a request body,
// begins with the path of the failing value and ": " ("role_ids[2]: invalid type: ...").
struct ReadError {
  enum class Kind { syntax, data };
  Kind kind = Kind::syntax;
  std::string message;
};

// Reads one complete JSON text (whitespace may surround the value) into T. Defined for the request
// bodies, IceServerConfig (and lists of it) and WsClientMessage; their headers declare the
// specialisations.
//
// Shared rules: keys that are no field are skipped with their value, a field key given twice is
// refused, null and a missing key mean the same for optional fields, and no value is coerced to
// another JSON type. A struct also reads from an array of its fields in declaration order.
template <class T>
std::expected<T, ReadError> from_json(std::string_view text);

// A three-state field of an update body: key absent (leave unchanged), null (clear) or a value (set).
template <class T>
class Patch {
 public:
  Patch() = default;
  static Patch absent() { return Patch(); }
  static Patch null() {
    Patch p;
    p.state_.emplace();
    return p;
  }
  static Patch of(T value) {
    Patch p;
    p.state_.emplace(std::move(value));
    return p;
  }

  // The key was present (with null or a value).
  bool given() const noexcept { return state_.has_value(); }
  // The key was present with null.
  bool is_null() const noexcept { return state_.has_value() && !state_->has_value(); }
  // The key was present with a value.
  bool has_value() const noexcept { return state_.has_value() && state_->has_value(); }
  const T& value() const { return **state_; }
  T& value() { return **state_; }
  // The new value for a given key: nullopt means clear. Only meaningful when given().
  const std::optional<T>& new_value() const { return *state_; }

  void set_null() { state_.emplace(); }
  void set(T value) { state_.emplace(std::move(value)); }

  friend bool operator==(const Patch&, const Patch&) = default;

 private:
  std::optional<std::optional<T>> state_;
};

}  // namespace tovik::json
