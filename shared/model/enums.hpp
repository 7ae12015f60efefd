/*
 * Ties enumerators to their wire words through one table per type, used in both directions.
 * wire_name takes the enumerator's number as an index, and from_wire turns the index of a matching
 * word back into the enumerator, so both depend on words and enumerators standing in the same
 * order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::json {
// Declared only, which is enough for the references below and spares includers the writer header.
class Writer;
}

namespace tovik::model {

enum class PresenceStatus : std::uint8_t { online, away, busy, offline };
enum class ChannelType : std::uint8_t { text, voice };
enum class DmChannelStatus : std::uint8_t { accepted, pending, blocked };
enum class FriendshipStatus : std::uint8_t { pending, accepted };
enum class ActivityKind : std::uint8_t { game, listening };

// Wire words of each enumeration, in declaration order. The database keeps the same words.
template <class E>
struct EnumWords;
template <>
struct EnumWords<PresenceStatus> {
  // The size is spelled out: one word too many fails to compile, but one too few leaves an empty
  // last word.
  static constexpr std::array<std::string_view, 4> words{"online", "away", "busy", "offline"};
};
template <>
struct EnumWords<ChannelType> {
  static constexpr std::array<std::string_view, 2> words{"text", "voice"};
};
template <>
struct EnumWords<DmChannelStatus> {
  static constexpr std::array<std::string_view, 3> words{"accepted", "pending", "blocked"};
};
template <>
struct EnumWords<FriendshipStatus> {
  static constexpr std::array<std::string_view, 2> words{"pending", "accepted"};
};
template <>
struct EnumWords<ActivityKind> {
  static constexpr std::array<std::string_view, 2> words{"game", "listening"};
};

template <class E>
constexpr std::string_view wire_name(E value) {
  // The value must be a declared enumerator, as the index is not checked.
  return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

// The value whose wire word is exactly `word` (case-sensitive), if any.
template <class E>
constexpr std::optional<E> from_wire(std::string_view word) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // For PresenceStatus "away" matches at i = 1 and gives away; "Away" matches nothing.
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, model::PresenceStatus value);
void write(Writer& w, model::ChannelType value);
void write(Writer& w, model::DmChannelStatus value);
void write(Writer& w, model::FriendshipStatus value);
void write(Writer& w, model::ActivityKind value);
}  // namespace tovik::json
