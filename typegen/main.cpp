// tovik-typegen: writes the web client's TypeScript types of the wire: the records and real-time
// frames the server sends, and the request bodies and frames it reads, derived from the wire model
// itself.
//
//   tovik-typegen                 print the TypeScript module to standard output
//   tovik-typegen --write FILE    write it to FILE
//   tovik-typegen --check FILE    exit 1 (and say how to regenerate) when FILE differs from it
//
// The keys are never restated here. Each record is filled with sample values, written with its own
// writer, and then written again with one member changed at a time: the key whose value changed
// names that member, a key that vanished when the member was empty is optional, and a key that never
// changed is a constant of the record (the "status" of a sign-in answer). Member types come from the
// C++ types through Boost.PFR; only the TypeScript name of each record is listed below.
//
// What the server reads is found the other way round. The keys of a request body or client frame,
// and whether each may be left out or be null, come from the reader's own field table; which member
// a key fills (and so its type) is found by reading: every key is given a sample of the member at
// its place, then each key in turn a second sample, and exactly that member must change.

#include <boost/json.hpp>
#include <boost/pfr.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/json/writer.hpp"
#include "shared/model/detail/request_fields.hpp"
#include "shared/model/detail/ws_client_fields.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/routes.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/social.hpp"
#include "shared/model/users.hpp"
#include "shared/model/voice.hpp"
#include "shared/model/ws_client.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::typegen {

namespace m = model;

// --- The exported records and their TypeScript names ---------------------------------------------

template <class T>
constexpr std::string_view ts_name = {};

#define TOVIK_RECORD(type, name) \
  template <>                    \
  constexpr std::string_view ts_name<type> = name;
TOVIK_RECORD(m::User, "User")
TOVIK_RECORD(m::UserSummary, "UserSummary")
TOVIK_RECORD(m::Server, "Server")
TOVIK_RECORD(m::ServerMember, "ServerMember")
TOVIK_RECORD(m::Role, "Role")
TOVIK_RECORD(m::Invite, "Invite")
TOVIK_RECORD(m::InviteWithCreator, "InviteWithCreator")
TOVIK_RECORD(m::ChannelOverride, "ChannelOverride")
TOVIK_RECORD(m::Category, "Category")
TOVIK_RECORD(m::Channel, "Channel")
TOVIK_RECORD(m::ReplyPreview, "ReplyPreview")
TOVIK_RECORD(m::Attachment, "Attachment")
TOVIK_RECORD(m::MessageReaction, "MessageReaction")
TOVIK_RECORD(m::PollOption, "PollOption")
TOVIK_RECORD(m::PollData, "PollData")
TOVIK_RECORD(m::Message, "Message")
TOVIK_RECORD(m::DmLastMessage, "DmLastMessage")
TOVIK_RECORD(m::DmChannelResponse, "DmChannelResponse")
TOVIK_RECORD(m::Friendship, "Friendship")
TOVIK_RECORD(m::VoiceState, "VoiceState")
TOVIK_RECORD(m::StreamPresence, "StreamPresence")
TOVIK_RECORD(m::UserPresence, "UserPresence")
TOVIK_RECORD(m::UserActivity, "UserActivity")
TOVIK_RECORD(m::IceServerConfig, "IceServerConfig")
TOVIK_RECORD(m::ScheduledEvent, "ScheduledEvent")
TOVIK_RECORD(m::SoundboardSound, "SoundboardSound")
TOVIK_RECORD(m::AuthResponse, "AuthResponse")
TOVIK_RECORD(m::LoginResponse, "LoginResponse")
TOVIK_RECORD(m::TwoFactorSetupResponse, "TwoFactorSetupResponse")
TOVIK_RECORD(m::TwoFactorStatusResponse, "TwoFactorStatusResponse")
TOVIK_RECORD(m::TwoFactorDisableResponse, "TwoFactorDisableResponse")
TOVIK_RECORD(m::RecoveryCodesResponse, "RecoveryCodesResponse")
TOVIK_RECORD(m::JoinServerResponse, "JoinServerResponse")
TOVIK_RECORD(m::VoiceTokenResponse, "VoiceTokenResponse")
TOVIK_RECORD(m::InvitePreview, "InvitePreview")
TOVIK_RECORD(m::LayoutFolder, "LayoutFolder")
TOVIK_RECORD(m::LayoutMembership, "LayoutMembership")
TOVIK_RECORD(m::ServerLayout, "ServerLayout")
TOVIK_RECORD(m::UserSettings, "UserSettings")
TOVIK_RECORD(m::Report, "Report")
TOVIK_RECORD(m::LinkPreviewData, "LinkPreviewData")
TOVIK_RECORD(m::HeldBadge, "HeldBadge")
TOVIK_RECORD(m::BadgeProgress, "BadgeProgress")
TOVIK_RECORD(m::BadgesResponse, "BadgesResponse")
TOVIK_RECORD(m::AttestedConfigResponse, "AttestedConfigResponse")
TOVIK_RECORD(m::LayoutItem, "LayoutItem")
#undef TOVIK_RECORD

template <class T>
constexpr bool is_record = !ts_name<T>.empty();

// --- C++ member types as TypeScript --------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class E>
concept WireEnum = std::is_enum_v<E> && requires { m::EnumWords<E>::words; };

template <class T>
std::string ts_type();

template <class T>
std::string ts_element_type() {
  std::string inner = ts_type<T>();
  return inner.find(' ') == std::string::npos ? inner : "(" + inner + ")";
}

template <class T>
std::string ts_type() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return "Timestamp";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (WireEnum<T>) {
    std::string out;
    for (std::string_view word : m::EnumWords<T>::words) {
      if (!out.empty()) out += " | ";
      out += "\"" + std::string(word) + "\"";
    }
    return out;
  } else if constexpr (is_optional<T>::value) {
    return ts_type<typename T::value_type>() + " | null";
  } else if constexpr (is_vector<T>::value) {
    return ts_element_type<typename T::value_type>() + "[]";
  } else {
    static_assert(is_record<T>, "a record member whose type has no TypeScript name: add it to the list");
    return std::string(ts_name<T>);
  }
}

// --- Sample values: one filled form and, per member, a changed form -------------------------------

template <class T>
void fill(T& value);

template <class T>
void fill_leaf(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    value = "a";
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    value = Timestamp{std::chrono::seconds{1'700'000'000}};
  } else if constexpr (std::is_same_v<T, bool>) {
    value = true;
  } else if constexpr (std::is_floating_point_v<T>) {
    value = 1.5;
  } else if constexpr (std::is_arithmetic_v<T>) {
    value = 1;
  } else if constexpr (WireEnum<T>) {
    value = static_cast<T>(0);
  } else if constexpr (is_optional<T>::value) {
    value.emplace();
    fill(*value);
  } else if constexpr (is_vector<T>::value) {
    value.resize(1);
    fill(value.front());
  } else {
    boost::pfr::for_each_field(value, [](auto& field) { fill(field); });
  }
}

template <class T>
void fill(T& value) {
  fill_leaf(value);
}

// The changes tried on a member, in order. A change that makes the key vanish marks it optional.
template <class T>
std::vector<T> changes_of() {
  T filled{};
  fill(filled);
  if constexpr (std::is_same_v<T, std::string>) {
    return {"b", ""};
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return {filled + std::chrono::seconds{1}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {false};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {2.5};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {2};
  } else if constexpr (WireEnum<T>) {
    return {static_cast<T>(1)};
  } else {
    return {T{}};  // an empty optional, an empty list, a record of empty members
  }
}

// --- Probing a writer ----------------------------------------------------------------------------

struct Field {
  std::string key;
  std::string type;
  bool optional_key = false;  // may be left out of the object
};

// What one writer call produces, read back as an object ({} when it is not one).
template <class T, class Write>
boost::json::object written_object(const T& value, Write write) {
  boost::json::value parsed = boost::json::parse(write(value));
  return parsed.is_object() ? parsed.as_object() : boost::json::object{};
}

inline std::optional<std::string> changed_key(const boost::json::object& base, const boost::json::object& changed,
                                              bool& vanished) {
  std::optional<std::string> found;
  for (const auto& [key, value] : base) {
    const auto* other = changed.if_contains(key);
    if (other != nullptr && *other == value) continue;
    if (found) throw std::runtime_error("one member changed two keys: " + *found + ", " + std::string(key));
    found = std::string(key);
    vanished = other == nullptr;
  }
  for (const auto& [key, value] : changed) {
    if (!base.contains(key)) throw std::runtime_error("a change added the key " + std::string(key));
  }
  return found;
}

// The object fields of T as its writer `write` (T -> JSON text) puts them, in written order.
template <class T, class Write>
std::vector<Field> probe_fields(Write write) {
  T filled{};
  fill(filled);
  const boost::json::object base = written_object(filled, write);
  std::map<std::string, Field> by_key;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using Member = std::remove_cvref_t<decltype(boost::pfr::get<I>(filled))>;
       for (const Member& change : changes_of<Member>()) {
         T changed = filled;
         boost::pfr::get<I>(changed) = change;
         bool vanished = false;
         const auto key = changed_key(base, written_object(changed, write), vanished);
         if (!key) continue;
         Field& field = by_key[*key];
         field.key = *key;
         if constexpr (is_optional<Member>::value) {
           field.type = vanished ? ts_type<typename Member::value_type>() : ts_type<Member>();
         } else {
           if (field.type.empty()) field.type = ts_type<Member>();
         }
         field.optional_key = field.optional_key || vanished;
       }
     }()),
     ...);
  }(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});

  std::vector<Field> fields;
  for (const auto& [key, value] : base) {
    auto it = by_key.find(std::string(key));
    if (it != by_key.end()) {
      fields.push_back(it->second);
    } else {
      fields.push_back({std::string(key), boost::json::serialize(value), false});  // a constant
    }
  }
  return fields;
}

template <class T>
std::string write_record(const T& value) {
  return json::to_json(value);
}

std::string object_body(const std::vector<Field>& fields, std::string_view indent) {
  std::string out = "{\n";
  for (const Field& f : fields) {
    out += std::string(indent) + "  " + f.key + (f.optional_key ? "?: " : ": ") + f.type + ";\n";
  }
  out += std::string(indent) + "}";
  return out;
}

template <class T>
std::string record_interface() {
  const auto fields = probe_fields<T>([](const T& v) { return write_record(v); });
  return "export interface " + std::string(ts_name<T>) + " " + object_body(fields, "") + "\n";
}

// A record written as one of several forms (a variant member): a union of the forms.
template <class T, class... Forms>
std::string union_record(std::string_view name) {
  std::string out = "export type " + std::string(name) + " =";
  (
      [&] {
        const auto fields = probe_fields<Forms>([](const Forms& form) { return write_record(T{form}); });
        out += "\n  | " + object_body(fields, "  ");
      }(),
      ...);
  return out + ";\n";
}

// InviteWithCreator extends Invite (a base class, which PFR does not walk): its own keys are those
// its writer adds to the base's.
std::string invite_with_creator() {
  m::InviteWithCreator filled{};
  fill(static_cast<m::Invite&>(filled));
  filled.creator_name = "a";
  const auto base = written_object(static_cast<const m::Invite&>(filled), write_record<m::Invite>);
  const auto all = written_object(filled, write_record<m::InviteWithCreator>);
  std::vector<Field> extra;
  for (const auto& [key, value] : all) {
    if (base.contains(key)) continue;
    if (!value.is_string()) throw std::runtime_error("InviteWithCreator: an added key that is not text");
    extra.push_back({std::string(key), "string", false});
  }
  return "export interface InviteWithCreator extends Invite " + object_body(extra, "") + "\n";
}

// --- Frames --------------------------------------------------------------------------------------

template <class Frame>
std::string frame_data_type() {
  const auto data_of = [](const Frame& frame) {
    const boost::json::value written = boost::json::parse(json::to_json(m::WsServerMessage{frame}));
    return boost::json::serialize(written.at("data"));
  };
  if constexpr (boost::pfr::tuple_size_v<Frame> == 1) {
    // A frame whose payload is one record or one list is written as that value itself.
    Frame filled{};
    fill(filled);
    using Only = std::remove_cvref_t<decltype(boost::pfr::get<0>(filled))>;
    const bool is_payload_itself =
        boost::json::parse(data_of(filled)) == boost::json::parse(json::to_json(boost::pfr::get<0>(filled)));
    if (is_payload_itself && (is_record<Only> || is_vector<Only>::value)) {
      return ts_type<Only>();
    }
  }
  return object_body(probe_fields<Frame>(data_of), "  ");
}

std::string frames() {
  std::string out =
      "/** The data of each frame the server sends, by its \"type\". */\n"
      "export interface ServerFrameData {\n";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += "  " + std::string(std::variant_alternative_t<I, m::WsServerVariant>::type) + ": " +
             frame_data_type<std::variant_alternative_t<I, m::WsServerVariant>>() + ";\n"),
     ...);
  }(std::make_index_sequence<std::variant_size_v<m::WsServerVariant>>{});
  out +=
      "}\n\n"
      "export type ServerFrameType = keyof ServerFrameData;\n\n"
      "/** One frame from the server: {\"type\", \"data\"}. */\n"
      "export type ServerFrame = {\n"
      "  [K in ServerFrameType]: { type: K; data: ServerFrameData[K] };\n"
      "}[ServerFrameType];\n";
  return out;
}

// --- What the server reads: probing a reader -----------------------------------------------------

namespace reading = json::detail;

template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<json::Patch<T>> : std::true_type {
  using value_type = T;
};

template <class T, std::size_t I>
using member_t = std::remove_cvref_t<decltype(boost::pfr::get<I>(std::declval<T&>()))>;

template <class T>
boost::json::value read_sample(bool second);

// An object with each key of `fields` given the first sample of the member at its place.
template <class T>
boost::json::object filled_object(std::span<const reading::FieldSpec> fields) {
  boost::json::object out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out[fields[I].name] = read_sample<member_t<T, I>>(false)), ...);
  }(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  return out;
}

// A rail entry: a server for the first sample, a folder for the second.
boost::json::value layout_item_sample(bool second) {
  using Spec = reading::LayoutItemSpec;
  boost::json::object out = second ? filled_object<m::LayoutItem::Folder>(Spec::alternatives[1].fields)
                                   : filled_object<m::LayoutItem::Server>(Spec::alternatives[0].fields);
  out[Spec::tag.tag] = Spec::kinds[second ? 1 : 0];
  return out;
}

// Two different values a reader accepts for a member of type T.
template <class T>
boost::json::value read_sample(bool second) {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::string(second ? "b" : "a");
  } else if constexpr (std::is_same_v<T, bool>) {
    return !second;
  } else if constexpr (std::is_integral_v<T>) {
    return second ? 2 : 1;
  } else if constexpr (WireEnum<T>) {
    return boost::json::string(m::EnumWords<T>::words[second ? 1 : 0]);
  } else if constexpr (is_optional<T>::value) {
    return second ? boost::json::value(nullptr) : read_sample<typename T::value_type>(false);
  } else if constexpr (is_patch<T>::value) {
    return second ? boost::json::value(nullptr) : read_sample<typename is_patch<T>::value_type>(false);
  } else if constexpr (is_vector<T>::value) {
    boost::json::array items;
    if (!second) items.push_back(read_sample<typename T::value_type>(false));
    return items;
  } else {
    static_assert(std::is_same_v<T, m::LayoutItem>, "a read member of a type without samples: add them");
    return layout_item_sample(second);
  }
}

// The TypeScript type of a read member under its rule.
template <class T>
std::string read_type(reading::Rule rule) {
  if constexpr (is_optional<T>::value) {
    return ts_type<typename T::value_type>() + " | null";
  } else if constexpr (is_patch<T>::value) {
    return ts_type<typename is_patch<T>::value_type>() + " | null";
  } else {
    if (rule == reading::Rule::optional || rule == reading::Rule::three_state)
      throw std::runtime_error("a field that may be null on a member that cannot hold null");
    return ts_type<T>();
  }
}

// The places of the members in which two values of T differ.
template <class T>
std::vector<std::size_t> differing_members(const T& a, const T& b) {
  std::vector<std::size_t> out;
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    (([&] {
       if (!(boost::pfr::get<J>(a) == boost::pfr::get<J>(b))) out.push_back(J);
     }()),
     ...);
  }(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  return out;
}

// The fields of T as the reader `read` (JSON object -> T, or nothing) takes them under the table
// `fields`, in the table's order.
template <class T, class Read>
std::vector<Field> probe_reader(std::string_view name, std::span<const reading::FieldSpec> fields, Read read) {
  constexpr std::size_t members = boost::pfr::tuple_size_v<T>;
  const auto fail = [&](const std::string& why) { return std::runtime_error(std::string(name) + ": " + why); };
  if (fields.size() != members) throw fail("its table and its struct differ in length");
  const boost::json::object base = filled_object<T>(fields);
  const std::optional<T> read_base = read(base);
  if (!read_base) throw fail("the reader refuses a sample of every member: " + boost::json::serialize(base));

  std::vector<Field> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       const reading::FieldSpec& field = fields[I];
       boost::json::object changed = base;
       changed[field.name] = read_sample<member_t<T, I>>(true);
       const std::optional<T> read_changed = read(changed);
       if (!read_changed) throw fail("the key " + std::string(field.name) + " does not take its member's samples");
       if (differing_members(*read_base, *read_changed) != std::vector<std::size_t>{I})
         throw fail("the key " + std::string(field.name) + " fills another member");
       out.push_back({std::string(field.name), read_type<member_t<T, I>>(field.rule),
                      field.rule != reading::Rule::required});
     }()),
     ...);
  }(std::make_index_sequence<members>{});
  return out;
}

// The reader's own name of a body ("struct LoginRequest" names LoginRequest).
std::string_view body_name(const reading::StructSpec& spec) {
  std::string_view name = spec.expecting;
  name.remove_prefix(name.find(' ') + 1);
  return name;
}

template <class T>
std::string body_interface() {
  const reading::StructSpec& spec = reading::BodySpec<T>::spec;
  const auto fields = probe_reader<T>(body_name(spec), spec.fields, [](const boost::json::object& body) {
    auto value = json::from_json<T>(boost::json::serialize(body));
    return value ? std::optional<T>(std::move(*value)) : std::nullopt;
  });
  return "export interface " + std::string(body_name(spec)) + " " + object_body(fields, "") + "\n";
}

template <class... Bodies>
std::string body_interfaces() {
  return ((body_interface<Bodies>() + "\n") + ...);
}

// A rail entry read inside PutLayoutRequest: a union of its forms, each with its "kind".
std::string layout_item_union() {
  using Spec = reading::LayoutItemSpec;
  std::string out = "export type " + std::string(ts_name<m::LayoutItem>) + " =";
  const auto form = [&]<class Form>(std::size_t index) {
    const auto fields = probe_reader<Form>(Spec::alternatives[index].expecting, Spec::alternatives[index].fields,
                                           [&](const boost::json::object& entry) -> std::optional<Form> {
      boost::json::object tagged = entry;
      tagged[Spec::tag.tag] = Spec::kinds[index];
      const boost::json::object body{{"items", boost::json::array{tagged}}};
      auto value = json::from_json<m::PutLayoutRequest>(boost::json::serialize(body));
      if (!value || value->items.size() != 1) return std::nullopt;
      const Form* taken = std::get_if<Form>(&value->items.front().kind);
      return taken ? std::optional<Form>(*taken) : std::nullopt;
    });
    std::vector<Field> with_tag{{std::string(Spec::tag.tag), "\"" + std::string(Spec::kinds[index]) + "\"", false}};
    with_tag.insert(with_tag.end(), fields.begin(), fields.end());
    out += "\n  | " + object_body(with_tag, "  ");
  };
  static_assert(std::is_same_v<decltype(m::LayoutItem::kind), std::variant<m::LayoutItem::Server, m::LayoutItem::Folder>>);
  form.operator()<m::LayoutItem::Server>(0);
  form.operator()<m::LayoutItem::Folder>(1);
  return out + ";\n";
}

// A client frame read through the frame reader itself: the first frame through its own reader,
// every later one through the reader of all of them.
template <class Frame>
std::optional<Frame> read_client_frame(const boost::json::value& data) {
  const std::string text = boost::json::serialize(boost::json::object{{"type", Frame::type}, {"data", data}});
  if constexpr (std::is_same_v<Frame, m::ws_client::Auth>) {
    auto frame = json::from_json<m::ws_client::Auth>(text);
    return frame ? std::optional<Frame>(*frame) : std::nullopt;
  } else {
    auto message = json::from_json<m::WsClientMessage>(text);
    if (!message) return std::nullopt;
    const Frame* taken = std::get_if<Frame>(&*message);
    return taken ? std::optional<Frame>(*taken) : std::nullopt;
  }
}

// The data type of one client frame.
template <class Frame>
std::string client_frame_data_type() {
  const auto read = [](const boost::json::value& data) { return read_client_frame<Frame>(data); };
  if constexpr (std::is_empty_v<Frame>) {
    if (!read(nullptr)) throw std::runtime_error(std::string(Frame::type) + ": refuses null data");
    return "null";
  } else {
    const reading::StructSpec& spec = reading::PayloadSpec<Frame>::spec;
    return object_body(probe_reader<Frame>(Frame::type, spec.fields, read), "  ");
  }
}

std::string client_frames() {
  std::string out =
      "/** The data of each frame the client sends, by its \"type\": \"auth\" first, then any other. */\n"
      "export interface ClientFrameData {\n";
  out += "  " + std::string(m::ws_client::Auth::type) + ": " + client_frame_data_type<m::ws_client::Auth>() + ";\n";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += "  " + std::string(std::variant_alternative_t<I, m::WsClientVariant>::type) + ": " +
             client_frame_data_type<std::variant_alternative_t<I, m::WsClientVariant>>() + ";\n"),
     ...);
  }(std::make_index_sequence<std::variant_size_v<m::WsClientVariant>>{});
  out +=
      "}\n\n"
      "export type ClientFrameType = keyof ClientFrameData;\n\n"
      "/** One frame to the server: {\"type\", \"data\"}. */\n"
      "export type ClientFrame = {\n"
      "  [K in ClientFrameType]: { type: K; data: ClientFrameData[K] };\n"
      "}[ClientFrameType];\n";
  return out;
}

// --- The routes: the client's call table ---------------------------------------------------------

template <class T>
struct is_shape : std::false_type {};
template <m::FixedText Text>
struct is_shape<m::Shape<Text>> : std::true_type {};

template <class Body>
std::string route_body_type() {
  if constexpr (std::is_same_v<Body, m::NoBody>) {
    return "null";
  } else if constexpr (std::is_same_v<Body, m::FormBody>) {
    return "FormData";
  } else if constexpr (is_shape<Body>::value) {
    return std::string(Body::type_script);
  } else {
    return std::string(body_name(reading::BodySpec<Body>::spec));
  }
}

template <class Answer>
std::string route_answer_type() {
  if constexpr (std::is_same_v<Answer, m::NoAnswer>) {
    return "void";
  } else if constexpr (std::is_same_v<Answer, m::FileAnswer>) {
    return "Blob";
  } else if constexpr (is_shape<Answer>::value) {
    return std::string(Answer::type_script);
  } else {
    return ts_type<Answer>();
  }
}

// The "{name}" parameters of a path as a TypeScript object type, or null when it has none.
std::string route_params_type(std::string_view path) {
  std::string out;
  for (std::size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    const std::size_t close = path.find('}', open);
    if (close == std::string_view::npos) throw std::runtime_error("a path with an unclosed parameter: " + std::string(path));
    out += (out.empty() ? "{ " : "; ") + std::string(path.substr(open + 1, close - open - 1)) + ": string";
  }
  return out.empty() ? "null" : out + " }";
}

std::string route_table() {
  std::string types =
      "/**\n"
      " * Every HTTP route by its name: its method, its path relative to the API base (\"{name}\" is a\n"
      " * path parameter), whether the caller must be signed in, and the types of its path parameters,\n"
      " * body and answer (null: none).\n"
      " */\n"
      "export interface Routes {\n";
  std::string addresses =
      "/** The method and path of each route, for the calls themselves. */\n"
      "export const routes: { readonly [N in RouteName]: Pick<Routes[N], 'method' | 'path'> } = {\n";
  std::map<std::string_view, int> seen;
  m::all_routes([&](const auto&... described) {
    (
        [&](const auto& route) {
          using Route = std::remove_cvref_t<decltype(route)>;
          const m::RouteSpec& spec = route.spec;
          if (seen[spec.name]++ != 0) throw std::runtime_error("two routes named " + std::string(spec.name));
          const std::string name = "'" + std::string(spec.name) + "'";
          const std::string method = "'" + std::string(m::method_text(spec.method)) + "'";
          const std::string path = "'" + std::string(spec.path) + "'";
          types += "  " + name + ": {\n    method: " + method + ";\n    path: " + path +
                   ";\n    signedIn: " + (spec.access == m::Access::signed_in ? "true" : "false") +
                   ";\n    params: " + route_params_type(spec.path) +
                   ";\n    body: " + route_body_type<typename Route::Body>() +
                   ";\n    answer: " + route_answer_type<typename Route::Answer>() + ";\n  };\n";
          addresses += "  " + name + ": { method: " + method + ", path: " + path + " },\n";
        }(described),
        ...);
  });
  addresses.erase(addresses.size() - 2, 1);  // the last entry's comma
  return types + "}\n\nexport type RouteName = keyof Routes;\n\n" + addresses + "};\n";
}

// --- The module ----------------------------------------------------------------------------------

std::string module_text() {
  std::string out =
      "// Generated by tovik-typegen from the server's wire model (shared/model). Do not edit:\n"
      "// rebuild with `ninja -C build-test tovik-typegen` and run\n"
      "// `build-test/typegen/tovik-typegen --write web/src/lib/wire/generated.ts`.\n"
      "//\n"
      "// The shapes the server writes come first, then those it reads: the request bodies and the frames\n"
      "// the client sends. What the client accepts from the network is checked by the frame schemas in\n"
      "// ./frames.ts.\n\n"
      "/** RFC 3339 text in UTC. */\n"
      "export type Timestamp = string;\n\n";
  out += record_interface<m::User>() + "\n";
  out += record_interface<m::UserSummary>() + "\n";
  out += record_interface<m::Server>() + "\n";
  out += record_interface<m::ServerMember>() + "\n";
  out += record_interface<m::Role>() + "\n";
  out += record_interface<m::Invite>() + "\n";
  out += invite_with_creator() + "\n";
  out += record_interface<m::ChannelOverride>() + "\n";
  out += record_interface<m::Category>() + "\n";
  out += record_interface<m::Channel>() + "\n";
  out += record_interface<m::ReplyPreview>() + "\n";
  out += record_interface<m::Attachment>() + "\n";
  out += record_interface<m::MessageReaction>() + "\n";
  out += record_interface<m::PollOption>() + "\n";
  out += record_interface<m::PollData>() + "\n";
  out += record_interface<m::Message>() + "\n";
  out += record_interface<m::DmLastMessage>() + "\n";
  out += record_interface<m::DmChannelResponse>() + "\n";
  out += record_interface<m::Friendship>() + "\n";
  out += record_interface<m::VoiceState>() + "\n";
  out += record_interface<m::StreamPresence>() + "\n";
  out += record_interface<m::UserPresence>() + "\n";
  out += record_interface<m::UserActivity>() + "\n";
  out += record_interface<m::IceServerConfig>() + "\n";
  out += record_interface<m::ScheduledEvent>() + "\n";
  out += record_interface<m::SoundboardSound>() + "\n";
  out += record_interface<m::AuthResponse>() + "\n";
  out += union_record<m::LoginResponse, m::LoginResponse::Ok, m::LoginResponse::Pending2fa>("LoginResponse") + "\n";
  out += record_interface<m::TwoFactorSetupResponse>() + "\n";
  out += record_interface<m::TwoFactorStatusResponse>() + "\n";
  out += record_interface<m::TwoFactorDisableResponse>() + "\n";
  out += record_interface<m::RecoveryCodesResponse>() + "\n";
  out += record_interface<m::JoinServerResponse>() + "\n";
  out += record_interface<m::VoiceTokenResponse>() + "\n";
  out += record_interface<m::InvitePreview>() + "\n";
  out += record_interface<m::LayoutFolder>() + "\n";
  out += record_interface<m::LayoutMembership>() + "\n";
  out += record_interface<m::ServerLayout>() + "\n";
  out += record_interface<m::UserSettings>() + "\n";
  out += record_interface<m::Report>() + "\n";
  out += record_interface<m::LinkPreviewData>() + "\n";
  out += record_interface<m::HeldBadge>() + "\n";
  out += record_interface<m::BadgeProgress>() + "\n";
  out += record_interface<m::BadgesResponse>() + "\n";
  out += record_interface<m::AttestedConfigResponse>() + "\n";
  out += frames() + "\n";
  out += "// --- What the client sends ---\n\n";
  out += body_interfaces<m::RegisterRequest, m::LoginRequest, m::ChangePasswordRequest, m::RequestResetRequest,
                         m::ResetPasswordRequest, m::VerifyEmailRequest, m::UpdateProfileRequest,
                         m::TwoFactorVerifyRequest, m::OAuthExchangeRequest, m::TwoFactorDisableRequest,
                         m::TwoFactorEnableRequest, m::UpdateSettingsRequest, m::CreateServerRequest,
                         m::UpdateServerRequest, m::ReorderServerRequest, m::JoinServerRequest,
                         m::CreateInviteRequest, m::CreateRoleRequest, m::UpdateRoleRequest, m::ReorderRolesRequest,
                         m::UpdateMemberRolesRequest>();
  out += layout_item_union() + "\n";
  out += body_interfaces<m::PutLayoutRequest, m::UpdateChannelOverrideRequest, m::CreateCategoryRequest,
                         m::UpdateCategoryRequest, m::ReorderCategoryRequest, m::CreateChannelRequest,
                         m::UpdateChannelRequest, m::ReorderChannelRequest, m::SendMessageRequest,
                         m::EditMessageRequest, m::CreatePollRequest, m::VoteRequest, m::UpdateReadMarkerRequest,
                         m::CreateDmRequest, m::BotMessageRequest, m::FriendRequest, m::CreateScheduledEventRequest,
                         m::UpdateScheduledEventRequest, m::VoiceTokenRequest, m::ScreenShareTokenRequest,
                         m::MoveVoiceMemberRequest, m::StreamPresenceRequest, m::CreateReportRequest,
                         m::UpdateReportStatusRequest, m::LinkPreviewRequest, m::AnnounceRequest,
                         m::SetBotAvatarRequest>();
  out += client_frames() + "\n";
  out += "// --- The routes ---\n\n";
  out += route_table();
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tovik::typegen

int main(int argc, char** argv) {
  using namespace tovik::typegen;
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const std::string text = module_text();
    if (args.empty()) {
      std::cout << text;
      return 0;
    }
    if (args.size() == 2 && args[0] == "--write") {
      std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
      out << text;
      return out ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == "--check") {
      if (read_file(args[1]) == text) return 0;
      std::cerr << args[1] << " is not current with the wire model; regenerate it with\n  tovik-typegen --write "
                << args[1] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "tovik-typegen: " << e.what() << "\n";
    return 2;
  }
  std::cerr << "usage: tovik-typegen [--write FILE | --check FILE]\n";
  return 2;
}
