#include "shared/model/ws_client.hpp"

#include <type_traits>

#include "shared/model/detail/ws_client_fields.hpp"

namespace tovik::json {

namespace {

using detail::Code;
using detail::EnumSpec;
using detail::Parser;

constexpr std::string_view kWireNames[] = {
    "send_message",
    "edit_message",
    "delete_message",
    "subscribe_channel",
    "unsubscribe_channel",
    "typing_start",
    "presence_update",
    "activity_update",
    "activity_clear",
    "soundboard_play",
    "add_reaction",
    "remove_reaction",
    "voice_join",
    "voice_leave",
    "voice_state_update",
    "dm_call_start",
    "dm_call_accept",
    "dm_call_reject",
    "dm_call_end",
    "dm_call_connect_failed",
    "ping",
};
constexpr EnumSpec kNames{kWireNames};

constexpr std::string_view kExpecting = "adjacently tagged enum WsClientMessage";

template <class Alternative>
constexpr bool kHasPayload = !std::is_empty_v<Alternative>;

template <class Alternative>
bool read_payload(Parser& parser, model::WsClientMessage& out) {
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
void make_without_payload(model::WsClientMessage& out) {
  out = Alternative{};
}

struct AlternativeReader {
  bool (*read)(Parser& parser, model::WsClientMessage& out);
  void (*make)(model::WsClientMessage& out);  // null for messages that need a payload
};

template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<AlternativeReader, sizeof...(I)>{AlternativeReader{
      &read_payload<std::variant_alternative_t<I, model::WsClientVariant>>,
      kHasPayload<std::variant_alternative_t<I, model::WsClientVariant>>
          ? nullptr
          : &make_without_payload<std::variant_alternative_t<I, model::WsClientVariant>>}...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<model::WsClientVariant>>{});
static_assert(kReaders.size() == std::size(kWireNames));

enum class TopKey { none, type, data };

// The next "type" or "data" key of the frame object (with its colon still ahead); other keys are
// stepped over with their values.
bool next_relevant_key(Parser& p, bool& first, TopKey& key) {
  std::string scratch;
  for (;;) {
    int c = p.parse_whitespace();
    if (c == '}') {
      key = TopKey::none;
      return true;
    }
    if (c == ',' && !first) {
      p.eat();
      c = p.parse_whitespace();
      if (c == '}') return p.peek_error(Code::trailing_comma);
      if (c < 0) return p.peek_error(Code::eof_while_parsing_value);
    } else if (c < 0) {
      return p.peek_error(Code::eof_while_parsing_object);
    } else if (!first) {
      return p.peek_error(Code::expected_object_comma_or_end);
    }
    first = false;
    if (c != '"') return p.peek_error(Code::key_must_be_a_string);
    p.eat();
    std::string_view name;
    if (!p.parse_str(scratch, name)) return false;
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

bool refuse_remaining_keys(Parser& p, bool& first) {
  TopKey key = TopKey::none;
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::type) return p.custom("duplicate field `type`");
  if (key == TopKey::data) return p.custom("duplicate field `data`");
  return true;
}

bool read_type(Parser& p, std::size_t& index) { return p.parse_object_colon() && p.read_enum(index, kNames); }

bool visit_frame_map(Parser& p, model::WsClientMessage& out) {
  bool first = true;
  TopKey key = TopKey::none;
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::none) return p.custom("missing field `type`");

  if (key == TopKey::type) {
    std::size_t index = 0;
    if (!read_type(p, index) || !next_relevant_key(p, first, key)) return false;
    if (key == TopKey::type) return p.custom("duplicate field `type`");
    if (key == TopKey::none) {
      if (kReaders[index].make == nullptr) return p.custom("missing field `data`");
      kReaders[index].make(out);
      return true;
    }
    if (!p.parse_object_colon() || !kReaders[index].read(p, out)) return false;
    return refuse_remaining_keys(p, first);
  }

  // "data" before "type": the payload is checked and kept aside, then read once its type is known.
  if (!p.parse_object_colon()) return false;
  p.parse_whitespace();
  const std::size_t start = p.index();
  if (!p.skip_value_checked()) return false;
  const std::string_view kept = p.text().substr(start, p.index() - start);
  if (!next_relevant_key(p, first, key)) return false;
  if (key == TopKey::data) return p.custom("duplicate field `data`");
  if (key == TopKey::none) return p.custom("missing field `type`");
  std::size_t index = 0;
  if (!read_type(p, index)) return false;
  Parser payload(kept, false, true);
  if (!kReaders[index].read(payload, out)) {
    const auto& failure = payload.failure();
    return p.custom(failure.code == Code::custom ? failure.message : std::string(detail::code_text(failure.code)));
  }
  return refuse_remaining_keys(p, first);
}

bool visit_frame_seq(Parser& p, model::WsClientMessage& out) {
  bool first = true;
  bool present = false;
  if (!p.next_element(first, present)) return false;
  if (!present) return p.custom(std::string("invalid length 0, expected ").append(kExpecting));
  std::size_t index = 0;
  if (!p.read_identifier(index, kNames) || !p.next_element(first, present)) return false;
  if (!present) return p.custom(std::string("invalid length 1, expected ").append(kExpecting));
  return kReaders[index].read(p, out);
}

bool read_frame(Parser& p, model::WsClientMessage& out) {
  const int c = p.parse_whitespace();
  if (c < 0) return p.peek_error(Code::eof_while_parsing_value);
  if (c == '{') {
    if (!p.enter_nesting()) return false;
    p.eat();
    const bool ok = visit_frame_map(p, out);
    p.leave_nesting();
    if (ok) return p.end_map();
    if (!p.failure().positioned) p.skip_end_map();
  } else if (c == '[') {
    if (!p.enter_nesting()) return false;
    p.eat();
    const bool ok = visit_frame_seq(p, out);
    p.leave_nesting();
    if (ok) return p.end_seq();
    if (!p.failure().positioned) p.skip_end_seq();
  } else {
    return p.invalid_type_ahead(kExpecting);
  }
  p.fix_position();
  return false;
}

}  // namespace

template <>
std::expected<model::WsClientMessage, ReadError> from_json<model::WsClientMessage>(std::string_view text) {
  Parser parser(text, false);
  model::WsClientMessage message;
  if (!read_frame(parser, message) || !parser.end()) return std::unexpected(parser.to_read_error());
  return message;
}

}  // namespace tovik::json

namespace tovik::model {

std::string_view wire_name(const WsClientMessage& message) {
  return std::visit([](const auto& alternative) { return alternative.type; },
                    static_cast<const WsClientVariant&>(message));
}

}  // namespace tovik::model
