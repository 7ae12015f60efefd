/*
 * Turns the text of one gateway frame into a typed message. Each from_json sets up a Parser and
 * calls read_frame, which picks the object or array form, finds the wire name, and uses its index
 * to choose a reader from a table generated from the variant. That reader fills the output, and
 * the parser then checks that the text has ended. Failures are recorded in the Parser and travel
 * up as false until from_json converts them to a ReadError.
 */
#include "shared/model/ws_client.hpp"

#include <type_traits>

#include "shared/model/detail/ws_client_fields.hpp"

namespace tovik::json {

namespace {

using detail::Code;
using detail::EnumSpec;
using detail::Parser;

// A static `type` doesn't count as content, so Ping, VoiceLeave and ActivityClear are empty here.
// Giving one of them a data member makes its payload mandatory.
template <class Alternative>
constexpr bool kHasPayload = !std::is_empty_v<Alternative>;

// How the frames of one set (the first frame, or every later one) are read into `Out`: the wire
// names of the alternatives of `Variant`, in its order, and each one's payload reader.
template <class OutType, class VariantType>
struct FrameSet {
  using Out = OutType;
  using Variant = VariantType;
  template <class Alternative>
  static bool read_payload(Parser& parser, Out& out) {
    // The payload is read into a local value and moved to `out` after success, so a failed read
    // leaves `out` as it was.
    Alternative value{};
    if constexpr (kHasPayload<Alternative>) {
      if (!parser.read_struct(&value, detail::PayloadSpec<Alternative>::spec)) return false;
    } else {
      if (!parser.read_unit(detail::PayloadSpec<Alternative>::unit_expecting)) return false;
    }
    out = std::move(value);
    return true;
  }

  template <class Alternative>
  static void make_without_payload(Out& out) {
    out = Alternative{};
  }

  struct Reader {
    bool (*read)(Parser& parser, Out& out);
    // visit_frame_map tests this pointer to tell whether a frame may leave out "data".
    void (*make)(Out& out);  // null for messages that need a payload
  };

  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{
        Reader{&read_payload<std::variant_alternative_t<I, Variant>>,
               kHasPayload<std::variant_alternative_t<I, Variant>>
                   ? nullptr
                   : &make_without_payload<std::variant_alternative_t<I, Variant>>}...};
  }
  template <std::size_t... I>
  static constexpr auto make_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::type...};
  }
};

template <class Set>
constexpr auto readers_of = Set::make_readers(std::make_index_sequence<std::variant_size_v<typename Set::Variant>>{});
template <class Set>
constexpr auto names_of = Set::make_names(std::make_index_sequence<std::variant_size_v<typename Set::Variant>>{});
template <class Set>
constexpr EnumSpec name_spec_of{names_of<Set>};

// Every frame after the first: an object, or the array form ["<type>", <payload>].
struct LaterFrames : FrameSet<model::WsClientMessage, model::WsClientVariant> {
  static constexpr std::string_view expecting = "adjacently tagged enum WsClientMessage";
  static constexpr bool array_form = true;
};

// The first frame: one object only.
struct FirstFrame : FrameSet<model::ws_client::Auth, std::variant<model::ws_client::Auth>> {
  static constexpr std::string_view expecting = "adjacently tagged enum WsFirstFrame";
  static constexpr bool array_form = false;
};

enum class TopKey { none, type, data };

// The next "type" or "data" key of the frame object (with its colon still ahead); other keys are
// stepped over with their values.
bool next_relevant_key(Parser& p, bool& first, TopKey& key) {
  // `first` belongs to the caller and must be the same variable for all calls on one object,
  // because next_key continues from it.
  std::string scratch;
  for (;;) {
    bool present = true;
    std::string_view name;
    if (!p.next_key(first, present, scratch, name)) return false;
    if (!present) {
      key = TopKey::none;
      return true;
    }
    if (name == "type") {
      key = TopKey::type;
      return true;
    }
    if (name == "data") {
      key = TopKey::data;
      return true;
    }
    if (!p.parse_object_colon() || !p.skip_value()) return false;
  }
}

// Run after both fields are known. Further unknown keys are accepted, but a second "type" or
// "data" fails the frame.
bool refuse_remaining_keys(Parser& p, bool& first) {
  TopKey key = TopKey::none;
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::type) return p.custom("duplicate field `type`");
  if (key == TopKey::data) return p.custom("duplicate field `data`");
  return true;
}

// Leaves in `index` the position of the name within Set::Variant, for example 0 for "send_message"
// and 20 for "ping" in LaterFrames.
template <class Set>
bool read_type(Parser& p, std::size_t& index) {
  return p.parse_object_colon() && p.read_enum(index, name_spec_of<Set>);
}

template <class Set>
bool visit_frame_map(Parser& p, typename Set::Out& out) {
  bool first = true;
  TopKey key = TopKey::none;
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::none) return p.custom("missing field `type`");

  if (key == TopKey::type) {
    std::size_t index = 0;
    if (!read_type<Set>(p, index) || !next_relevant_key(p, first, key)) return false;
    if (key == TopKey::type) return p.custom("duplicate field `type`");
    if (key == TopKey::none) {
      // The object has ended without "data": {"type":"ping"} has a make function and succeeds,
      // while {"type":"send_message"} has none and is refused.
      if (readers_of<Set>[index].make == nullptr) return p.custom("missing field `data`");
      readers_of<Set>[index].make(out);
      return true;
    }
    if (!p.parse_object_colon() || !readers_of<Set>[index].read(p, out)) return false;
    return refuse_remaining_keys(p, first);
  }

  // "data" before "type": the payload is checked and kept aside, then read once its type is known.
  if (!p.parse_object_colon()) return false;
  p.parse_whitespace();
  // Taken after the whitespace, so `kept` covers just the value. For
  // {"data":{"message_id":"7"},"type":"delete_message"} it is {"message_id":"7"}, read later by
  // the reader at index 2.
  const std::size_t start = p.index();
  if (!p.skip_value_checked()) return false;
  const std::string_view kept = p.text().substr(start, p.index() - start);
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::data) return p.custom("duplicate field `data`");
  if (key == TopKey::none) return p.custom("missing field `type`");
  std::size_t index = 0;
  if (!read_type<Set>(p, index)) return false;
  // `kept` is a view into the frame text, so a second parser can read it while `p` stays behind
  // the type value.
  Parser payload(kept, false, true);
  if (!readers_of<Set>[index].read(payload, out)) {
    // The second parser worked on a slice, so its failure is raised again on `p` by message text
    // alone.
    const auto& failure = payload.failure();
    return p.custom(failure.code == Code::custom ? failure.message : std::string(detail::code_text(failure.code)));
  }
  return refuse_remaining_keys(p, first);
}

template <class Set>
bool visit_frame_seq(Parser& p, typename Set::Out& out) {
  bool first = true;
  bool present = false;
  if (!p.next_element(first, present)) return false;
  if (!present) return p.custom(std::string("invalid length 0, expected ").append(Set::expecting));
  std::size_t index = 0;
  // Both elements are required here, even for messages without payload: ["ping",null] is read,
  // while ["ping"] fails with "invalid length 1".
  if (!p.read_identifier(index, name_spec_of<Set>) || !p.next_element(first, present)) return false;
  if (!present) return p.custom(std::string("invalid length 1, expected ").append(Set::expecting));
  return readers_of<Set>[index].read(p, out);
}

template <class Set>
bool read_frame(Parser& p, typename Set::Out& out) {
  const int c = p.parse_whitespace();
  // Empty or all-whitespace text ends here.
  if (c < 0) return p.peek_error(Code::eof_while_parsing_value);
  if (c == '{') {
    if (!p.enter_nesting()) return false;
    p.eat();
    const bool ok = visit_frame_map<Set>(p, out);
    // Leaves the nesting level before looking at the result, so success and failure both balance
    // enter_nesting.
    p.leave_nesting();
    if (ok) return p.end_map();
    // A failure without a position first skips to the end of the object; fix_position below runs
    // after that, so the two steps must keep their order.
    if (!p.failure().positioned) p.skip_end_map();
  } else if (c == '[' && Set::array_form) {
    if (!p.enter_nesting()) return false;
    p.eat();
    const bool ok = visit_frame_seq<Set>(p, out);
    p.leave_nesting();
    if (ok) return p.end_seq();
    if (!p.failure().positioned) p.skip_end_seq();
  } else {
    return p.invalid_type_ahead(Set::expecting);
  }
  p.fix_position();
  return false;
}

}  // namespace

template <>
std::expected<model::WsClientMessage, ReadError> from_json<model::WsClientMessage>(std::string_view text) {
  Parser parser(text, false);
  model::WsClientMessage message;
  // Both checks must pass: a well-formed frame followed by more content gives an error, and the
  // message already read is dropped.
  if (!read_frame<LaterFrames>(parser, message) || !parser.end()) return std::unexpected(parser.to_read_error());
  return message;
}

// Accepts the single name "auth", which WsClientVariant lacks, so neither from_json can read the
// other's frames.
template <>
std::expected<model::ws_client::Auth, ReadError> from_json<model::ws_client::Auth>(std::string_view text) {
  Parser parser(text, false);
  model::ws_client::Auth frame;
  if (!read_frame<FirstFrame>(parser, frame) || !parser.end()) return std::unexpected(parser.to_read_error());
  return frame;
}

}  // namespace tovik::json

namespace tovik::model {

// The cast hands std::visit the std::variant base. The returned view refers to a static constant,
// so it outlives `message`.
std::string_view wire_name(const WsClientMessage& message) {
  return std::visit([](const auto& alternative) { return alternative.type; },
                    static_cast<const WsClientVariant&>(message));
}

}  // namespace tovik::model
