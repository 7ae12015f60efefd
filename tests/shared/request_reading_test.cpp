/*
 * Pins how from_json reads request bodies and ICE server settings: which bodies are accepted, the
 * values they give, and the exact error text for the rest. Tables of cases run through outcome,
 * which turns a read into one line of text, so kind, message, path and position are all compared
 * at once. Separate tests then look at the values themselves, because "ok" says nothing about what
 * was stored. Structs can arrive as an object or as an array of their fields in order, and the two
 * forms treat missing fields differently. The ICE tests also write the values back with to_json.
 */
#include <gtest/gtest.h>

#include "shared/model/ice.hpp"
#include "shared/model/requests.hpp"

namespace tovik::json {
namespace {

using namespace model;

// "ok", or the error kind and text.
template <class T>
std::string outcome(std::string_view body) {
  // The type is named at the call, since nothing in the body tells which struct is meant. The
  // value read is dropped here; tests that care about it call from_json themselves.
  const auto read = from_json<T>(body);
  if (read) return "ok";
  // Broadly, syntax means the text broke the grammar and data means it did not fit the struct, but
  // the kind follows the reader's path and not JSON validity alone. A channel_type of 5 is valid
  // JSON and still reports syntax, expected value, as does a surplus third element for
  // LoginRequest, which reports trailing characters.
  return std::string(read.error().kind == ReadError::Kind::data ? "data: " : "syntax: ") + read.error().message;
}

// One row of a table: which reader to run, on what input, with what result. Rows with different
// request types can share a table because the type is hidden behind the function pointer.
struct Case {
  // An instance of outcome for one type. Each instance has the same signature, which is what lets
  // the rows mix types.
  std::string (*read)(std::string_view);
  // Held as bytes, so a row may carry invalid UTF-8 such as a lone \xff and it reaches the reader
  // unchanged. It is built from a plain literal, so an embedded zero byte would cut the body
  // short.
  std::string body;
  std::string expected;
};

TEST(RequestReading, OutcomesAndErrorTexts) {
  // Number rows sit on the edges of each type. 2147483648 is one past i32 and gives invalid value.
  // For i64, 9223372036854775807 passes and the next number is still called an integer, but
  // 18446744073709551616, one past the unsigned 64-bit range, is called floating point and so
  // becomes invalid type. 1e3 and -0 count as floating point too, even though their values are
  // whole, and 1e999 is a syntax error because no double can hold it.
  const Case cases[] = {
      // Sign-in body: the quoted answers and the shared object rules.
      {outcome<LoginRequest>, R"({"username":"ann"})", "data: missing field `password` at line 1 column 18"},
      {outcome<LoginRequest>, R"({"username":5,"password":"x"})",
       "data: username: invalid type: integer `5`, expected a string at line 1 column 13"},
      {outcome<LoginRequest>, R"({"username":null,"password":"x"})",
       "data: username: invalid type: null, expected a string at line 1 column 16"},
      {outcome<LoginRequest>, "null", "data: invalid type: null, expected struct LoginRequest at line 1 column 4"},
      {outcome<LoginRequest>, R"("ann")",
       "data: invalid type: string \"ann\", expected struct LoginRequest at line 1 column 5"},
      {outcome<LoginRequest>, "", "syntax: EOF while parsing a value at line 1 column 0"},
      {outcome<LoginRequest>, " \n ", "syntax: EOF while parsing a value at line 2 column 1"},
      {outcome<LoginRequest>, R"({"username":"ann","password":"pw")",
       "syntax: EOF while parsing an object at line 1 column 33"},
      {outcome<LoginRequest>, R"({"username":"ann","password":"pw",})", "syntax: trailing comma at line 1 column 35"},
      {outcome<LoginRequest>, R"({"username" "ann"})", "syntax: username: expected `:` at line 1 column 13"},
      {outcome<LoginRequest>, R"({"username":"ann","password":"pw","remember":true})", "ok"},
      {outcome<LoginRequest>, R"({"x":1,"x":[2],"username":"ann","password":"pw"})", "ok"},
      {outcome<LoginRequest>, R"({"user\u006eame":"ann","password":"pw"})", "ok"},
      {outcome<LoginRequest>, R"({"Username":"ann","password":"pw"})",
       "data: missing field `username` at line 1 column 34"},
      {outcome<LoginRequest>, R"({"username":"a","username":"a","password":"pw"})",
       "data: duplicate field `username` at line 1 column 26"},
      {outcome<LoginRequest>, R"({"username":"a","username":"b"})",
       "data: duplicate field `username` at line 1 column 26"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b"} {})",
       "syntax: trailing characters at line 1 column 33"},
      {outcome<LoginRequest>, "{\"username\":\"a\",\"password\":\"b\"} \r\n\t", "ok"},
      {outcome<LoginRequest>, "{\n  \"username\": \"ann\"\n}", "data: missing field `password` at line 3 column 1"},
      {outcome<LoginRequest>, R"({"username":"ann","password":"pw","extra":[1,}])",
       "syntax: extra: expected value at line 1 column 46"},
      {outcome<LoginRequest>, "{\"username\":\"\xff\",\"password\":\"b\"}",
       "syntax: username: invalid unicode code point at line 1 column 15"},
      // A skipped value is checked as strictly as a read one.
      {outcome<LoginRequest>, "{\"username\":\"a\",\"password\":\"b\",\"extra\":\"\xff\"}",
       "syntax: extra: invalid unicode code point at line 1 column 42"},
      {outcome<LoginRequest>, "{\"username\":\"a\",\"password\":\"b\",\"extra\":[\"\xc3\xa9\"]}", "ok"},
      // Commas, keys and ends, in the object read and in a skipped one.
      {outcome<LoginRequest>, R"({"username":"a" "password":"b"})", "syntax: expected `,` or `}` at line 1 column 17"},
      {outcome<LoginRequest>, R"({"username":"a",5:1})", "syntax: key must be a string at line 1 column 17"},
      {outcome<LoginRequest>, R"({,"username":"a"})", "syntax: key must be a string at line 1 column 2"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b",)", "syntax: EOF while parsing a value at line 1 column 31"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b","extra":{1:2}})", "syntax: extra: key must be a string at line 1 column 41"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b","extra":{"k":1 "j":2}})", "syntax: extra: expected `,` or `}` at line 1 column 47"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b","extra":{"k":{}})", "syntax: EOF while parsing an object at line 1 column 47"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b","extra":[1 2]})", "syntax: extra: expected `,` or `]` at line 1 column 43"},
      {outcome<LoginRequest>, R"({"username":"a","password":"b","extra":[1,]})", "syntax: extra: expected value at line 1 column 43"},
      {outcome<LoginRequest>, R"(["ann" "pw"])", "syntax: expected `,` or `]` at line 1 column 8"},
      {outcome<LoginRequest>, R"(["ann",)", "syntax: EOF while parsing a value at line 1 column 7"},
      // Array form.
      {outcome<LoginRequest>, R"(["ann","pw"])", "ok"},
      {outcome<LoginRequest>, R"(["ann"])", "data: invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 7"},
      {outcome<LoginRequest>, R"(["ann","pw","x"])", "syntax: trailing characters at line 1 column 13"},
      {outcome<LoginRequest>, R"(["ann","pw",])", "syntax: trailing comma at line 1 column 13"},
      {outcome<LoginRequest>, R"(["ann",5])", "data: [1]: invalid type: integer `5`, expected a string at line 1 column 8"},
      {outcome<RegisterRequest>, "{}", "data: missing field `username` at line 1 column 2"},
      {outcome<RegisterRequest>, R"({"username":"a","password":"b","email":"e"})", "ok"},
      {outcome<RegisterRequest>, R"(["a","b","e"])",
       "data: invalid length 3, expected struct RegisterRequest with 4 elements at line 1 column 13"},
      {outcome<EditMessageRequest>, "5", "data: invalid type: integer `5`, expected struct EditMessageRequest at line 1 column 1"},
      {outcome<BotMessageRequest>, "5", "data: invalid type: integer `5`, expected struct BotMessageRequest at line 1 column 1"},
      {outcome<SendMessageRequest>, R"({"content":"x"})", "data: missing field `nonce` at line 1 column 15"},
      {outcome<UpdateChannelOverrideRequest>, R"({"allow":1,"deny":2})", "data: missing field `role_id` at line 1 column 20"},
      {outcome<CreateInviteRequest>, "{}", "ok"},
      {outcome<CreateReportRequest>, R"({"kind":"bug","body":"x","log_tail":null})", "ok"},
      {outcome<CreateReportRequest>, R"(["bug","x"])", "ok"},
      {outcome<CreateReportRequest>, R"({"kind":"bug"})", "data: missing field `body` at line 1 column 14"},
      {outcome<LinkPreviewRequest>, R"(["https://example.com/"])", "ok"},
      {outcome<LinkPreviewRequest>, R"({"url":5})",
       "data: url: invalid type: integer `5`, expected a string at line 1 column 8"},
      {outcome<UpdateReportStatusRequest>, R"({"status":"ack","other":1})", "ok"},
      // Poll, vote, read-marker and operator bodies: a poll's switch may be left out but is never null.
      {outcome<CreatePollRequest>, R"({"question":"q","options":["a","b"],"content":"","nonce":""})", "ok"},
      {outcome<CreatePollRequest>, R"({"question":"q","options":[],"allow_multiple":null,"content":"","nonce":""})",
       "data: allow_multiple: invalid type: null, expected a boolean at line 1 column 50"},
      {outcome<CreatePollRequest>, R"(["q",["a","b"],true,null,"",""])", "ok"},
      {outcome<VoteRequest>, R"({"option_ids":["o1",2]})",
       "data: option_ids[1]: invalid type: integer `2`, expected a string at line 1 column 21"},
      {outcome<UpdateReadMarkerRequest>, R"(["c",2])", "ok"},
      {outcome<UpdateReadMarkerRequest>, R"({"channel_id":"c","sequence":"2"})",
       "data: sequence: invalid type: string \"2\", expected i64 at line 1 column 32"},
      {outcome<AnnounceRequest>, R"({"version":"0.9"})", "data: missing field `content` at line 1 column 17"},
      {outcome<SetBotAvatarRequest>, "{}", "ok"},
      // Voice bodies: a bare value names the struct; a move's destination may be null or absent.
      {outcome<VoiceTokenRequest>, R"("c")",
       "data: invalid type: string \"c\", expected struct VoiceTokenRequest at line 1 column 3"},
      {outcome<ScreenShareTokenRequest>, "true",
       "data: invalid type: boolean `true`, expected struct ScreenShareTokenRequest at line 1 column 4"},
      {outcome<ScreenShareTokenRequest>, "{}", "data: missing field `channel_id` at line 1 column 2"},
      {outcome<MoveVoiceMemberRequest>, R"({"user_id":"u","channel_id":null})", "ok"},
      {outcome<MoveVoiceMemberRequest>, R"({"user_id":"u"})", "ok"},
      {outcome<MoveVoiceMemberRequest>, R"({"channel_id":"c"})", "data: missing field `user_id` at line 1 column 18"},
      {outcome<StreamPresenceRequest>, R"({"channel_id":"c","source_title":7})",
       "data: source_title: invalid type: integer `7`, expected a string at line 1 column 34"},
      {outcome<StreamPresenceRequest>, "[]",
       "data: invalid length 0, expected struct StreamPresenceRequest with 4 elements at line 1 column 2"},
      // Text, integer and boolean kinds.
      {outcome<UpdateServerRequest>, R"({"afk_timeout":5})",
       "data: afk_timeout: invalid type: integer `5`, expected a string at line 1 column 16"},
      {outcome<UpdateServerRequest>, R"({"afk_timeout":"5"})", "ok"},
      {outcome<UpdateServerRequest>, R"({"events_enabled":"true"})",
       "data: events_enabled: invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {outcome<ReorderServerRequest>, R"({"server_id":"a","position":2147483648})",
       "data: position: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {outcome<ReorderServerRequest>, R"({"server_id":"a","position":-2147483649})",
       "data: position: invalid value: integer `-2147483649`, expected i32 at line 1 column 39"},
      {outcome<ReorderServerRequest>, R"({"server_id":"a","position":-1})", "ok"},
      {outcome<ReorderServerRequest>, R"({"server_id":"a","position":01})",
       "syntax: position: invalid number at line 1 column 30"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":1.5})",
       "data: permissions: invalid type: floating point `1.5`, expected i64 at line 1 column 29"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":1e3})",
       "data: permissions: invalid type: floating point `1000.0`, expected i64 at line 1 column 29"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":-0})",
       "data: permissions: invalid type: floating point `-0.0`, expected i64 at line 1 column 28"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":"5"})",
       "data: permissions: invalid type: string \"5\", expected i64 at line 1 column 29"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":9223372036854775807})", "ok"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":-9223372036854775808})", "ok"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":9223372036854775808})",
       "data: permissions: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":18446744073709551616})",
       "data: permissions: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 46"},
      {outcome<CreateRoleRequest>, R"({"name":"a","permissions":1e999})",
       "syntax: permissions: number out of range at line 1 column 31"},
      // Channel kinds.
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":"Voice"})",
       "data: channel_type: unknown variant `Voice`, expected `text` or `voice` at line 1 column 34"},
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":5})",
       "syntax: channel_type: expected value at line 1 column 28"},
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":[]})",
       "syntax: channel_type: expected value at line 1 column 28"},
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":{"voice":1}})",
       "data: channel_type: invalid type: integer `1`, expected unit at line 1 column 37"},
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":{"voice":null,"text":null}})",
       "syntax: channel_type: expected value at line 1 column 40"},
      {outcome<CreateChannelRequest>, R"({"name":"a","channel_type":null})", "ok"},
      // Lists of text.
      {outcome<ReorderRolesRequest>, R"({"role_ids":["a","b",3]})",
       "data: role_ids[2]: invalid type: integer `3`, expected a string at line 1 column 22"},
      {outcome<UpdateMemberRolesRequest>, R"({"role_ids":"a"})",
       "data: role_ids: invalid type: string \"a\", expected a sequence at line 1 column 15"},
      {outcome<ReorderRolesRequest>, "[]",
       "data: invalid length 0, expected struct ReorderRolesRequest with 1 element at line 1 column 2"},
      {outcome<ReorderRolesRequest>, R"([["a",1]])",
       "data: [0][1]: invalid type: integer `1`, expected a string at line 1 column 7"},
      {outcome<ReorderRolesRequest>, R"({"role_ids":[]})", "ok"},
      // Defaulted fields in the array form.
      {outcome<CreateScheduledEventRequest>, R"(["a"])",
       "data: invalid length 2, expected struct CreateScheduledEventRequest with 7 elements at line 1 column 5"},
      {outcome<CreateScheduledEventRequest>, R"(["n",null,"voice",null,null,"2024-01-01T00:00:00Z"])", "ok"},
      {outcome<UpdateChannelRequest>, "[]", "ok"},
      {outcome<UpdateScheduledEventRequest>, "[]", "ok"},
      {outcome<UpdateServerRequest>, "[]",
       "data: invalid length 0, expected struct UpdateServerRequest with 5 elements at line 1 column 2"},
  };
  // A failed row does not stop the loop, so one run shows every row that broke. The body is
  // printed because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// Covers what the table cannot: which field each value lands in, and what an optional holds after
// null or after being left out.
TEST(RequestReading, ValuesOfObjectAndArrayForms) {
  // Array elements fill the fields in the order the struct lists them, so moving a field changes
  // the meaning of array bodies even though object bodies still read the same.
  EXPECT_EQ(from_json<LoginRequest>(R"(["ann","pw"])").value(), (LoginRequest{"ann", "pw"}));
  EXPECT_EQ(from_json<LoginRequest>(R"({"password":"p\"w","username":"\u00e9"})").value(),
            (LoginRequest{"\xC3\xA9", "p\"w"}));

  // A null display_name is stored as no value. It stands third in the struct, before email, which
  // is why the three-element array in the table above fails: its "e" fills display_name and
  // nothing is left for email.
  const auto registered = from_json<RegisterRequest>(R"({"username":"a","password":"b","email":"e","display_name":null})");
  EXPECT_EQ(registered.value(), (RegisterRequest{"a", "b", std::nullopt, "e"}));

  // A kind may also be an object with one key, the word, and null as its value. The table above
  // shows the limits: {"voice":1} fails because the value must be null, and a second key is a
  // syntax error.
  const auto channel = from_json<CreateChannelRequest>(R"({"name":"a","channel_type":{"voice":null}})").value();
  EXPECT_EQ(channel.channel_type, ChannelType::voice);
  // The same kind as a bare word inside an array. A null in the middle keeps the later elements in
  // their places, and extra spaces between elements do not matter.
  EXPECT_EQ(from_json<CreateChannelRequest>(R"(["a",null,"k",  "text"])").value(),
            (CreateChannelRequest{"a", std::nullopt, "k", ChannelType::text}));

  // Six elements for seven fields pass because the last one, ends_at, has a default. The table's
  // ["a"] fails with length 2, not 1: the second field falls back to its default, and the third,
  // which has none, is where reading stops. The reported length is thus the index of the first
  // field that cannot be filled, not the number of elements sent.
  const auto event = from_json<CreateScheduledEventRequest>(R"(["n",null,"voice",null,null,"s"])").value();
  // Any text is accepted as a start time at this stage. "s" is stored as it came, so a caller has
  // to parse the time itself.
  EXPECT_EQ(event.starts_at, "s");
  EXPECT_FALSE(event.ends_at.has_value());
  // A negative position is within range for the reader; only values outside i32 are refused.
  EXPECT_EQ(from_json<ReorderChannelRequest>(R"({"channel_id":"c","position":-1})").value().position, -1);
}

// An update must know whether to leave a field alone, clear it or set it. topic, category_id,
// header, avatar and status_text keep these three cases apart through given, is_null and
// has_value, where a plain optional would merge the first two.
TEST(RequestReading, ThreeStateFieldsTellAbsentFromNullFromValue) {
  // An empty object is a valid update that touches nothing: no field counts as given.
  const auto absent = from_json<UpdateChannelRequest>("{}").value();
  EXPECT_FALSE(absent.topic.given());
  EXPECT_FALSE(absent.category_id.given());
  // name is tested for a value only, so it does not separate a null from a key that was left out.
  EXPECT_FALSE(absent.name.has_value());

  // Null in the body means the topic is to be cleared. The neighbouring category_id must stay not
  // given, or clearing one field would clear the other as well.
  const auto cleared = from_json<UpdateChannelRequest>(R"({"topic":null})").value();
  EXPECT_TRUE(cleared.topic.is_null());
  EXPECT_FALSE(cleared.category_id.given());

  // Text is a value and not a request to clear, so has_value holds here where is_null held above.
  const auto set = from_json<UpdateChannelRequest>(R"({"topic":""})").value();
  EXPECT_TRUE(set.topic.has_value());
  EXPECT_EQ(set.topic.value(), "");
  // These requests differ only in the state of topic, so equality has to compare the state and not
  // just the text inside.
  EXPECT_NE(absent, cleared);
  EXPECT_NE(cleared, set);

  // The array form has the three states too. The first null is name and leaves it without a value,
  // the second is topic and clears it, and category_id, past the end of the array, counts as not
  // given.
  const auto from_array = from_json<UpdateChannelRequest>(R"([null,null])").value();
  EXPECT_FALSE(from_array.name.has_value());
  EXPECT_TRUE(from_array.topic.is_null());
  EXPECT_FALSE(from_array.category_id.given());

  // All three states in a single body: header cleared, avatar set, status_text untouched.
  const auto profile = from_json<UpdateProfileRequest>(R"({"header":null,"avatar":"a.png"})").value();
  EXPECT_TRUE(profile.header.is_null());
  EXPECT_EQ(profile.avatar.value(), "a.png");
  EXPECT_FALSE(profile.status_text.given());

  // A wrong type is still an error in a field that accepts both null and absence, and the message
  // carries the field's path.
  EXPECT_EQ(outcome<UpdateChannelRequest>(R"({"topic":5})"),
            "data: topic: invalid type: integer `5`, expected a string at line 1 column 10");
}

// These settings follow their own error style. The messages carry no path: a credential of 5
// reports only the type error, and an entry inside a list is not numbered.
TEST(IceServerReading, FormsAndErrors) {
  // urls may be one text or a list of texts, and any other shape gives a single message about the
  // untagged enum. It is reported one step past the value, so {"urls":5} gives column 10, the
  // closing brace, although the 5 is at column 9. A repeated key is refused even when the second
  // value is null. The array form needs all three elements, so absent credentials have to be
  // spelled out as null there, while the object form may leave them out.
  const Case cases[] = {
      {outcome<IceServerConfig>, R"({"urls":"stun:a"})", "ok"},
      {outcome<IceServerConfig>, R"({"urls":[],"username":null})", "ok"},
      {outcome<IceServerConfig>, R"({"urls":"a","other":{"x":[1]}})", "ok"},
      {outcome<IceServerConfig>, R"(["stun:a",null,null])", "ok"},
      {outcome<IceServerConfig>, R"({"username":"u"})", "data: missing field `urls` at line 1 column 16"},
      {outcome<IceServerConfig>, R"({"urls":5})",
       "data: data did not match any variant of untagged enum Urls at line 1 column 10"},
      {outcome<IceServerConfig>, R"({"urls":["a",5]})",
       "data: data did not match any variant of untagged enum Urls at line 1 column 16"},
      {outcome<IceServerConfig>, R"({"urls":null})",
       "data: data did not match any variant of untagged enum Urls at line 1 column 13"},
      {outcome<IceServerConfig>, R"({"urls":"a","urls":"b"})", "data: duplicate field `urls` at line 1 column 18"},
      {outcome<IceServerConfig>, R"({"urls":"a","username":"u","username":"v"})",
       "data: duplicate field `username` at line 1 column 37"},
      {outcome<IceServerConfig>, R"({"urls":"a","credential":"c","credential":null})",
       "data: duplicate field `credential` at line 1 column 41"},
      {outcome<IceServerConfig>, R"(["stun:a"])",
       "data: invalid length 1, expected struct IceServerConfig with 3 elements at line 1 column 10"},
      {outcome<IceServerConfig>, R"(["stun:a",null,null,null])", "syntax: trailing characters at line 1 column 21"},
      {outcome<IceServerConfig>, "5", "data: invalid type: integer `5`, expected struct IceServerConfig at line 1 column 1"},
      {outcome<IceServerConfig>, R"({"urls":"a","credential":5})",
       "data: invalid type: integer `5`, expected a string at line 1 column 26"},
      {outcome<std::vector<IceServerConfig>>, R"([{"username":"u"}])", "data: missing field `urls` at line 1 column 17"},
      {outcome<std::vector<IceServerConfig>>, "{}", "data: invalid type: map, expected a sequence at line 1 column 0"},
      {outcome<std::vector<IceServerConfig>>, R"([{"urls":"a"} {"urls":"b"}])", "syntax: expected `,` or `]` at line 1 column 15"},
      {outcome<std::vector<IceServerConfig>>, R"([{"urls":"a"},])", "syntax: trailing comma at line 1 column 15"},
      {outcome<std::vector<IceServerConfig>>, R"([{"urls":"a"},)", "syntax: EOF while parsing a value at line 1 column 14"},
      {outcome<std::vector<IceServerConfig>>, "[]", "ok"},
  };
  // As in the request table, each row is checked even after a failure, and the body identifies it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

TEST(IceServerReading, ValuesAndWriteBack) {
  // A single text is stored as a list of one and the unknown key is dropped, so writing the value
  // back gives the list form and not the body that was read.
  const auto one = from_json<IceServerConfig>(R"({"urls":"stun:a","extra":1})").value();
  EXPECT_EQ(one, (IceServerConfig{{"stun:a"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(to_json(one), R"({"urls":["stun:a"]})");

  // A null username reads as absent, and an absent one has no key when written, so the null does
  // not come back.
  const auto none = from_json<IceServerConfig>(R"({"urls":[],"username":null})").value();
  EXPECT_EQ(to_json(none), R"({"urls":[]})");

  // Entries of one list may mix the object and the array form, since each is read independently.
  const auto list = from_json<std::vector<IceServerConfig>>(
                        R"([{"urls":["turn:a","turn:b"],"username":"u","credential":"c"},["stun:x",null,"k"]])")
                        .value();
  // Stops the test here on a wrong length, because the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (IceServerConfig{{"turn:a", "turn:b"}, "u", "c"}));
  // The null in second place leaves username empty, and "k" lands in credential, the third field.
  EXPECT_EQ(list[1], (IceServerConfig{{"stun:x"}, std::nullopt, "k"}));
}

}  // namespace
}  // namespace tovik::json
