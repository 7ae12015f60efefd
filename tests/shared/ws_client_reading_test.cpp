/*
 * Checks how JSON text from a client becomes a WsClientMessage, and what error text a bad frame
 * gives. A frame can name its type before or after its data; in the second case the data is kept
 * as a tree until the type is known, and the two paths differ in some errors and limits, so
 * several cases come in pairs. The helper outcome reduces a read to one string for the table of
 * errors, while read returns the message itself for comparing values. The auth frame is read
 * separately, as wc::Auth.
 */
#include <gtest/gtest.h>

#include <optional>

#include "shared/model/ws_client.hpp"

namespace tovik::json {
namespace {

using model::WsClientMessage;
namespace wc = model::ws_client;

// "ok <wire name>", or the error text without its position.
std::string outcome(std::string_view frame) {
  const auto read = from_json<WsClientMessage>(frame);
  if (read) return "ok " + std::string(model::wire_name(*read));
  const std::string& message = read.error().message;
  // The last match is cut, so the same words earlier in the message, say in a quoted value, would
  // stay. A message without a position is returned whole, because rfind then gives npos and substr
  // takes everything.
  return message.substr(0, message.rfind(" at line "));
}

// Reads a frame that is expected to be good. A refused one marks the test as failed and yields a
// Ping, so the caller can still finish its comparison. EXPECT is used because the fatal ASSERT
// macros return without a value and can't stand in a function that returns a message.
WsClientMessage read(std::string_view frame) {
  auto message = from_json<WsClientMessage>(frame);
  EXPECT_TRUE(message.has_value()) << frame << ": " << (message ? "" : message.error().message);
  return message.value_or(WsClientMessage{wc::Ping{}});
}

// The names and their order are part of the expected text, so adding or moving a message type
// means changing this constant too. The list has no auth, so a general read refuses it as an
// unknown type.
constexpr const char* kUnknownAuth =
    "unknown variant `auth`, expected one of `send_message`, `edit_message`, `delete_message`, "
    "`subscribe_channel`, `unsubscribe_channel`, `typing_start`, `presence_update`, `activity_update`, "
    "`activity_clear`, `soundboard_play`, `add_reaction`, `remove_reaction`, `voice_join`, `voice_leave`, "
    "`voice_state_update`, `dm_call_start`, `dm_call_accept`, `dm_call_reject`, `dm_call_end`, "
    "`dm_call_connect_failed`, `ping`";

TEST(ClientFrames, OutcomesAndErrorTexts) {
  // 130 levels are more than a tree may have, yet a field that is merely skipped may nest that
  // deep, so the same text tells the two paths apart.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string frame;
    std::string expected;
  };
  // Frames that differ in key order show which path was taken. With the type first, a null status
  // gives "expected value"; with the data first, the kept tree gives "invalid type: null, expected
  // string or map". Likewise 1e400 in an unknown field is skipped in the first order and out of
  // range in the second. The text for Ping is made from kUnknownAuth by replacing the four letters
  // of auth at offset 17, the length of the words and the backtick before them.
  const Case cases[] = {
      // Messages without payload.
      {R"({"type":"ping","data":null})", "ok ping"},
      {R"({"type":"ping"})", "ok ping"},
      {R"({"type":"ping","data":{}})", "invalid type: map, expected unit variant WsClientMessage::Ping"},
      {R"({"type":"voice_leave","data":[1]})", "invalid type: sequence, expected unit variant WsClientMessage::VoiceLeave"},
      {R"({"data":false,"type":"activity_clear"})",
       "invalid type: boolean `false`, expected unit variant WsClientMessage::ActivityClear"},
      // Frame structure.
      {R"({"data":{"channel_id":"c"},"type":"typing_start"})", "ok typing_start"},
      {R"({"id":5,"type":"typing_start","extra":[1,{"a":2}],"data":{"channel_id":"c"},"z":null})", "ok typing_start"},
      {R"({"data":{"channel_id":"c"},"id":5,"type":"typing_start","extra":[]})", "ok typing_start"},
      {R"({"type":"typing_start"})", "missing field `data`"},
      {R"({"data":{"channel_id":"c"}})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"other":1})", "missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({"type":"ping","data":null,"data":null})", "duplicate field `data`"},
      {R"({"type":"ping","data":null,"type":"ping"})", "duplicate field `type`"},
      {R"({"data":null,"data":null})", "duplicate field `data`"},
      {R"({"data":null,"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({"type":"auth","data":{"token":"t"}})", kUnknownAuth},
      {R"({"type":"Ping"})",
       std::string(kUnknownAuth).replace(std::string_view("unknown variant `").size(), 4, "Ping")},
      {R"({"type":{"ping":null}})", "ok ping"},
      {R"({"type":5})", "expected value"},
      {R"({"type":null})", "expected value"},
      {R"({"type":{"ping":null,"x":1}})", "expected value"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum WsClientMessage"},
      {"null", "invalid type: null, expected adjacently tagged enum WsClientMessage"},
      {"", "EOF while parsing a value"},
      {R"({"type":"ping"}x)", "trailing characters"},
      {"{\"type\":\"ping\"}\n", "ok ping"},
      {R"({"type":"ping"} {})", "trailing characters"},
      {R"({"type":"ping" "data":null})", "expected `,` or `}`"},
      {R"({"type":"ping",5:1})", "key must be a string"},
      {R"({"type":"ping",})", "trailing comma"},
      {R"({"type":"ping",)", "EOF while parsing a value"},
      // The same in a "data" kept aside until the type is known.
      {R"({"data":{"channel_id":"c" "x":1},"type":"typing_start"})", "expected `,` or `}`"},
      {R"({"data":{"channel_id":"c",},"type":"typing_start"})", "trailing comma"},
      {R"({"data":{5:1},"type":"typing_start"})", "key must be a string"},
      {R"({"data":[1 2],"type":"typing_start"})", "expected `,` or `]`"},
      {R"({"data":[1,],"type":"typing_start"})", "trailing comma"},
      // Array form.
      {R"(["ping",null])", "ok ping"},
      {R"(["typing_start",{"channel_id":"c"}])", "ok typing_start"},
      {R"(["ping"])", "invalid length 1, expected adjacently tagged enum WsClientMessage"},
      {"[]", "invalid length 0, expected adjacently tagged enum WsClientMessage"},
      {R"(["ping",null,1])", "trailing characters"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"ping":null},null])", "invalid type: map, expected variant identifier"},
      // Payloads.
      {R"({"type":"typing_start","data":null})",
       "invalid type: null, expected struct variant WsClientMessage::TypingStart"},
      {R"({"type":"typing_start","data":["c"]})",
       "invalid type: sequence, expected struct variant WsClientMessage::TypingStart"},
      {R"({"data":"c","type":"typing_start"})",
       "invalid type: string \"c\", expected struct variant WsClientMessage::TypingStart"},
      {R"({"type":"voice_state_update","data":{"self_mute":true}})", "missing field `self_deaf`"},
      {R"({"type":"voice_state_update","data":{"self_mute":1,"self_deaf":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"presence_update","data":{"status":"away","persist":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"presence_update","data":{"status":"Away"}})",
       "unknown variant `Away`, expected one of `online`, `away`, `busy`, `offline`"},
      {R"({"type":"presence_update","data":{"status":null}})", "expected value"},
      {R"({"data":{"status":null},"type":"presence_update"})", "invalid type: null, expected string or map"},
      {R"({"data":{"status":{"away":null,"busy":null}},"type":"presence_update"})",
       "invalid value: map, expected map with a single key"},
      {R"({"data":{"status":{"gone":null}},"type":"presence_update"})",
       "unknown variant `gone`, expected one of `online`, `away`, `busy`, `offline`"},
      {R"({"data":{"status":{"away":null}},"type":"presence_update"})", "ok presence_update"},
      {R"({"type":"activity_update","data":{"name":"a","started_at":"s","kind":null}})", "expected value"},
      {R"({"type":"activity_update","data":{"name":"a","started_at":"s","kind":"Game"}})",
       "unknown variant `Game`, expected `game` or `listening`"},
      {R"({"type":"activity_update","data":{"name":"a","started_at":"s","steam_appid":440}})",
       "invalid type: integer `440`, expected a string"},
      {R"({"type":"send_message","data":{"channel_id":"c","content":"x"}})", "missing field `nonce`"},
      {R"({"type":"send_message","data":{"channel_id":"a","channel_id":"a","content":"x","nonce":""}})",
       "duplicate field `channel_id`"},
      {R"({"type":"send_message","data":{"channel_id":null,"content":"x","nonce":""}})",
       "invalid type: null, expected a string"},
      // Nesting and numbers: only a "data" kept aside is held to the tree rules.
      {R"({"type":"typing_start","data":{"channel_id":"c","deep":)" + deep + "}}", "ok typing_start"},
      {R"({"data":{"channel_id":"c","deep":)" + deep + R"(},"type":"typing_start"})", "recursion limit exceeded"},
      {R"({"type":"typing_start","data":{"channel_id":"c","big":1e400}})", "ok typing_start"},
      {R"({"data":{"channel_id":"c","big":1e400},"type":"typing_start"})", "number out of range"},
      {R"({"type":"typing_start","data":{"channel_id":"c")", "EOF while parsing an object"},
      {R"({"type":"typing_start","data":{"channel_id":"c\q"}})", "invalid escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.frame), c.expected) << c.frame;
}

// The first frame is read on its own: only "auth", and only as an object.
TEST(ClientFrames, FirstFrameIsOneAuthObject) {
  struct Case {
    std::string frame;
    // Empty when the frame must be refused.
    std::optional<std::string> token;
  };
  // The array form, which the general messages accept, is refused here, as are a null or absent
  // token and text after the object. Key order and unknown fields make no difference.
  const Case cases[] = {
      {R"({"type":"auth","data":{"token":"t1"}})", "t1"},
      {R"({"data":{"token":"t2"},"type":"auth"})", "t2"},
      {R"({"type":"auth","data":{"token":"t3","extra":1},"id":7})", "t3"},
      {R"(["auth",{"token":"t"}])", std::nullopt},
      {R"({"type":"ping","data":null})", std::nullopt},
      {R"({"type":"auth","data":null})", std::nullopt},
      {R"({"type":"auth"})", std::nullopt},
      {R"({"type":"auth","data":{}})", std::nullopt},
      {R"({"type":"auth","data":{"token":null}})", std::nullopt},
      {R"({"type":"auth","data":{"token":"t"}} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = from_json<wc::Auth>(c.frame);
    // Both sides are optionals, so one comparison checks that the frame is accepted or refused as
    // expected and that the token is right. Error texts aren't compared.
    EXPECT_EQ(read ? std::optional<std::string>(read->token) : std::nullopt, c.token) << c.frame;
  }
}

TEST(ClientFrames, PositionIsAppended) {
  const auto read = from_json<WsClientMessage>(R"({"type":"typing_start"})");
  ASSERT_FALSE(read.has_value());
  // A missing field shows only when the object ends, so the column is that of the closing brace,
  // character 23 of this frame.
  EXPECT_EQ(read.error().message, "missing field `data` at line 1 column 23");
  // Here the column is that of the payload's closing brace, character 24 of 25, not the end of the
  // frame.
  EXPECT_EQ(from_json<WsClientMessage>(R"({"type":"ping","data":{}})").error().message,
            "invalid type: map, expected unit variant WsClientMessage::Ping at line 1 column 24");
}

TEST(ClientFrames, PayloadValuesAndDefaults) {
  // The inner parentheses in these checks are needed because the preprocessor splits macro
  // arguments at commas inside braces, but not inside parentheses. A null reply_to_id reads as no
  // value, and an empty nonce is kept as it is, not taken for a missing one.
  EXPECT_EQ(read(R"({"type":"send_message","data":{"channel_id":"c","content":"hi","nonce":"","reply_to_id":null}})"),
            WsClientMessage{(wc::SendMessage{"c", "hi", "", std::nullopt})});
  // The keys come in another order than the struct's members, and the escape must arrive as the
  // two UTF-8 bytes C3 A9.
  EXPECT_EQ(read(R"({"type":"send_message","data":{"reply_to_id":"m","nonce":"n","content":"\u00e9","channel_id":"c"}})"),
            WsClientMessage{(wc::SendMessage{"c", "\xC3\xA9", "n", "m"})});

  // An absent persist reads as true; the table above shows that an explicit null is an error
  // instead.
  EXPECT_EQ(read(R"({"type":"presence_update","data":{"status":"busy"}})"),
            WsClientMessage{(wc::PresenceUpdate{model::PresenceStatus::busy, true})});
  // A variant may also be written as an object whose one key is its name, with null as the value.
  // The explicit false shows that the default doesn't override what was sent.
  EXPECT_EQ(read(R"({"type":"presence_update","data":{"status":{"away":null},"persist":false}})"),
            WsClientMessage{(wc::PresenceUpdate{model::PresenceStatus::away, false})});

  // An absent kind means game, absent optional texts stay empty, and the unknown user_id is
  // ignored instead of refused.
  EXPECT_EQ(read(R"({"type":"activity_update","data":{"name":"Chess","started_at":"t","user_id":"x"}})"),
            WsClientMessage{(wc::ActivityUpdate{"Chess", "t", std::nullopt, std::nullopt, model::ActivityKind::game,
                                                std::nullopt})});
  // With the data first, the payload goes through the kept tree, and its values must still land in
  // the right members. The steam_appid is text, so 440 is quoted; as a bare number it is refused.
  EXPECT_EQ(read(R"({"data":{"name":"Song","started_at":"t","steam_appid":"440","kind":"listening","artist":"B"},)"
                 R"("type":"activity_update"})"),
            WsClientMessage{(wc::ActivityUpdate{"Song", "t", "440", std::nullopt, model::ActivityKind::listening, "B"})});

  EXPECT_EQ(read(R"({"type":"voice_join","data":{"channel_id":"v","trace_id":"t1"}})"),
            WsClientMessage{(wc::VoiceJoin{"v", "t1"})});
  EXPECT_EQ(read(R"({"type":"dm_call_connect_failed","data":{"dm_channel_id":"d","reason":"ice"}})"),
            WsClientMessage{(wc::DmCallConnectFailed{"d", "ice"})});
  // The two flags differ and are sent in the reverse order of the members, so mixing up self_mute
  // and self_deaf would show.
  EXPECT_EQ(read(R"({"type":"voice_state_update","data":{"self_deaf":false,"self_mute":true}})"),
            WsClientMessage{(wc::VoiceStateUpdate{true, false})});
}

TEST(ClientFrames, BothKeyOrdersGiveTheSameMessage) {
  // Each row is a wire name and its payload as JSON text; voice_leave has no payload, so its data
  // is null.
  const char* payloads[][2] = {
      {"typing_start", R"({"channel_id":"c"})"},
      {"edit_message", R"({"message_id":"m","content":"x","nonce":"n"})"},
      {"soundboard_play", R"({"sound_id":"s","channel_id":"c"})"},
      {"add_reaction", R"({"message_id":"m","emoji":"👍"})"},
      {"dm_call_end", R"({"dm_channel_id":"d"})"},
      {"voice_leave", "null"},
  };
  for (const auto& [type, data] : payloads) {
    const std::string type_first = std::string(R"({"type":")") + type + R"(","data":)" + data + "}";
    const std::string data_first = std::string(R"({"data":)") + data + R"(,"type":")" + type + R"("})";
    // Two refused frames would both become Ping and compare equal, but read has then already
    // recorded a failure, and the wire name below would be ping.
    EXPECT_EQ(read(type_first), read(data_first)) << type;
    EXPECT_EQ(model::wire_name(read(type_first)), type);
  }
}

}  // namespace
}  // namespace tovik::json
