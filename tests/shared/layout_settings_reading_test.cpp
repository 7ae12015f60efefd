/*
 * Checks how from_json reads a PutLayoutRequest and an UpdateSettingsRequest, both for accepted
 * and for refused text. Accepted bodies are compared with a value built in the test. Refused ones
 * go through outcome(), which turns the error into one string, and are compared with the expected
 * text including line and column. A record can come as an object with keys or as an array of
 * values in field order, and the tests cover both forms.
 */
#include <gtest/gtest.h>

#include "shared/model/requests.hpp"

namespace tovik::json {
namespace {

using namespace model;

using Server = LayoutItem::Server;
using Folder = LayoutItem::Folder;

// "ok", or the error kind and text.
template <class T>
std::string outcome(std::string_view body) {
  // The result holds either the value or a ReadError, so the error is looked at only after the
  // success case has returned.
  const auto read = from_json<T>(body);
  if (read) return "ok";
  return std::string(read.error().kind == ReadError::Kind::data ? "data: " : "syntax: ") + read.error().message;
}

// A body with the full outcome it must give. Columns count from 1, so editing a body can move the
// expected number.
struct Refusal {
  std::string body;
  std::string expected;
};

PutLayoutRequest layout(std::vector<LayoutItem> items) { return PutLayoutRequest{std::move(items)}; }

TEST(LayoutReading, ObjectAndArrayFormsGiveTheSameRail) {
  // Folder values stand in the order folder_id, name, server_ids. The second element has no id and
  // the third no name; an absent key, a null under a key and a null in an array must all end as
  // nullopt.
  const auto expected = layout({{Server{"a"}}, {Folder{std::nullopt, "G", {"b", "c"}}}, {Folder{"f1", std::nullopt, {}}}});
  const std::string bodies[] = {
      // The tag anywhere among the keys, unknown keys at both levels ignored, absent optionals.
      R"({"v":1,"items":[{"kind":"server","server_id":"a"},)"
      R"({"name":"G","server_ids":["b","c"],"kind":"folder","x":{"y":[1,{"kind":5}]}},)"
      R"({"server_ids":[],"folder_id":"f1","kind":"folder","name":null}]})",
      // Tag first, then the variant's fields in order.
      R"([[["server","a"],["folder",null,"G",["b","c"]],["folder","f1",null,[]]]])",
      R"({"items":[["server","a"],{"kind":"folder","name":"G","server_ids":["b","c"]},["folder","f1",null,[]]]})",
      // An escaped tag key and variant name are the same words.
      R"({"items":[{"ki\u006ed":"server","server_id":"a"},["fo\u006cder",null,"G",["b","c"]],)"
      R"({"kind":"folder","folder_id":"f1","server_ids":[]}]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto read = from_json<PutLayoutRequest>(body);
    // ASSERT ends the test on a failed read, so the next line does not dereference a result that
    // holds an error.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
  // An empty list is a valid layout, unlike the body {} in the next test, where the key itself is
  // missing.
  EXPECT_EQ(from_json<PutLayoutRequest>(R"({"items":[]})"), layout({}));
}

// The position is where the reader stood when it noticed the problem. With items given twice, the
// second key ends at column 19 and its value is not reached. With server_id missing from the first
// of two elements, that element closes at column 27, and the comma and the blank take the position
// to 29.
TEST(LayoutReading, RefusalsNameTheElementAndWhereReadingStopped) {
  // A bad field of a variant is reported under items[0] without the field's name, while malformed
  // text gives the deeper path, such as items[0].x. An ignored key does not excuse its value:
  // 1e999 under the unknown key n is still refused as out of range.
  const Refusal cases[] = {
      // Body level.
      {"{}", "data: missing field `items` at line 1 column 2"},
      {R"({"items":[],"items":[]})", "data: duplicate field `items` at line 1 column 19"},
      {R"({"items":{}})", "data: items: invalid type: map, expected a sequence at line 1 column 9"},
      {R"("items")", "data: invalid type: string \"items\", expected struct PutLayoutRequest at line 1 column 7"},
      {"[]", "data: invalid length 0, expected struct PutLayoutRequest with 1 element at line 1 column 2"},
      // The element as a whole: its tag and its shape, placed where they are found.
      {R"({"items":[5]})",
       "data: items[0]: invalid type: integer `5`, expected internally tagged enum LayoutItem at line 1 column 11"},
      {R"({"items":[null]})",
       "data: items[0]: invalid type: null, expected internally tagged enum LayoutItem at line 1 column 14"},
      {R"({"items":[{"server_id":"x"}]})", "data: items[0]: missing field `kind` at line 1 column 27"},
      {R"({"items":[{"kind":"shelf","server_id":"x"}]})",
       "data: items[0]: unknown variant `shelf`, expected `server` or `folder` at line 1 column 25"},
      {R"({"items":[{"kind":1}]})",
       "data: items[0]: invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {R"({"items":[{"kind":"server","kind":"folder"}]})",
       "data: items[0]: duplicate field `kind` at line 1 column 33"},
      {R"({"items":[[]]})",
       "data: items[0]: invalid length 0, expected internally tagged enum LayoutItem at line 1 column 12"},
      {R"({"items":[[7,"a"]]})",
       "data: items[0]: invalid type: integer `7`, expected variant identifier at line 1 column 12"},
      // The variant's fields are read after the whole element: the failure names the element and
      // stands after the end of the element (and its comma or bracket).
      {R"({"items":[{"kind":"folder","name":"x"}]})",
       "data: items[0]: missing field `server_ids` at line 1 column 39"},
      {R"({"items":[{"kind":"server"}, {"kind":"server","server_id":"a"}]})",
       "data: items[0]: missing field `server_id` at line 1 column 29"},
      {R"({"items":[{"kind":"server","server_id":"a"},{"server_id":7,"kind":"server"}]})",
       "data: items[1]: invalid type: integer `7`, expected a string at line 1 column 76"},
      {R"({"items":[{"kind":"server","server_id":null}]})",
       "data: items[0]: invalid type: null, expected a string at line 1 column 45"},
      {R"({"items":[{"kind":"server","server_id":"a","server_id":"b"}]})",
       "data: items[0]: duplicate field `server_id` at line 1 column 60"},
      {R"({"items":[{"kind":"folder","server_ids":"x"}]})",
       "data: items[0]: invalid type: string \"x\", expected a sequence at line 1 column 45"},
      {R"({"items":[{"kind":"folder","server_ids":["a",1.5]}]})",
       "data: items[0]: invalid type: floating point `1.5`, expected a string at line 1 column 51"},
      {R"({"items":[{"kind":"folder","name":true,"server_ids":[]}]})",
       "data: items[0]: invalid type: boolean `true`, expected a string at line 1 column 56"},
      {R"({"items":[["server"]]})",
       "data: items[0]: invalid length 0, expected struct variant LayoutItem::Server with 1 element at line 1 "
       "column 21"},
      {R"({"items":[["folder",null,"n"]]})",
       "data: items[0]: invalid length 2, expected struct variant LayoutItem::Folder with 3 elements at line 1 "
       "column 30"},
      {R"({"items":[["server","a","b"]]})",
       "data: items[0]: invalid length 2, expected 1 element in sequence at line 1 column 29"},
      // Malformed text inside an element is found while the element is read whole.
      {R"({"items":[{"kind":"server","x":[1,}]}]})", "syntax: items[0].x: expected value at line 1 column 35"},
      {R"({"items":[{"kind":"server","n":1e999}]})", "syntax: items[0].n: number out of range at line 1 column 36"},
      {R"({"items":[{"kind":"server")", "syntax: items[0]: EOF while parsing an object at line 1 column 26"},
      {R"({"items":[{"kind":"server","server_id":"a"} {}]})", "syntax: items: expected `,` or `]` at line 1 column 45"},
  };
  for (const auto& row : cases) {
    // Adds the body to a failure in this pass, since all rows share one EXPECT.
    SCOPED_TRACE(row.body);
    EXPECT_EQ(outcome<PutLayoutRequest>(row.body), row.expected);
  }
}

// Each switch can end as true, false or unset. A null and an absent key both give unset, and the
// unknown key theme is skipped.
TEST(SettingsReading, OptionalSwitches) {
  const auto read = from_json<UpdateSettingsRequest>(
      R"({"share_diagnostics":true,"badges_enabled":false,"game_activity_enabled":null,"theme":"dark"})");
  ASSERT_TRUE(read) << read.error().message;
  // The outer parentheses keep the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(*read, (UpdateSettingsRequest{true, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(from_json<UpdateSettingsRequest>("{}"), UpdateSettingsRequest{});
  // The array form has no keys to leave out, so all four positions must be filled, with null for
  // unset; [true] is refused below for its length.
  EXPECT_EQ(from_json<UpdateSettingsRequest>("[null,true,null,false]"),
            (UpdateSettingsRequest{std::nullopt, true, std::nullopt, false}));

  // A wrong type puts the switch's name before the message, while a repeated key is reported
  // without that prefix. Neither 0 nor "yes" is converted to a boolean.
  const Refusal cases[] = {
      {R"({"badges_enabled":"yes"})",
       "data: badges_enabled: invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {R"({"ai_bot_enabled":0})", "data: ai_bot_enabled: invalid type: integer `0`, expected a boolean at line 1 column 19"},
      {R"({"ai_bot_enabled":true,"ai_bot_enabled":false})",
       "data: duplicate field `ai_bot_enabled` at line 1 column 39"},
      {"5", "data: invalid type: integer `5`, expected struct UpdateSettingsRequest at line 1 column 1"},
      {"[true]", "data: invalid length 1, expected struct UpdateSettingsRequest with 4 elements at line 1 column 6"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(outcome<UpdateSettingsRequest>(row.body), row.expected);
  }
}

}  // namespace
}  // namespace tovik::json
