#pragma once

// The one description of each written record: its keys in order, each with its member and whether the
// key is left out when the member holds no value. Writers are derived from these tables. Included only
// by shared/*.cpp.

#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <type_traits>

#include "shared/json/writer.hpp"

namespace tovik::json::detail {

template <class C, class M>
struct Key {
  std::string_view name;
  M C::*member;
  bool omit_when_absent;
};

// A key always written (an empty optional as null).
template <class C, class M>
constexpr Key<C, M> key(std::string_view name, M C::*member) {
  return {name, member, false};
}

// A key left out of the object when the optional member holds no value.
template <class C, class M>
constexpr Key<C, std::optional<M>> key_omitted_when_absent(std::string_view name, std::optional<M> C::*member) {
  return {name, member, true};
}

template <class T, class C, class M>
void write_key(Writer& w, const T& value, const Key<C, M>& key) {
  const M& member = value.*(key.member);
  if constexpr (std::is_same_v<M, std::string>) {
    w.plain_key_string(key.name, member);
  } else {
    if constexpr (requires { member.has_value(); }) {
      if (key.omit_when_absent && !member.has_value()) return;
    }
    w.plain_key(key.name);
    write(w, member);
  }
}

// The members of one object, without the braces.
template <class T, class... Keys>
void write_keys(Writer& w, const T& value, const std::tuple<Keys...>& keys) {
  std::apply([&](const auto&... each) { (write_key(w, value, each), ...); }, keys);
}

template <class T, class... Keys>
void write_object(Writer& w, const T& value, const std::tuple<Keys...>& keys) {
  w.begin_object();
  write_keys(w, value, keys);
  w.end_object();
}

}  // namespace tovik::json::detail
