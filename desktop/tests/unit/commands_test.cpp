/*
 * Checks how command arguments are validated against a table of specs and how a validated set is
 * then read through typed getters. The JSON text is parsed first and handed to read_args with the
 * command name, which yields either the arguments or one error text. Both tests share the specs
 * table, so a change to one of its rows can affect refusals and typed reads alike.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "desktop/core/commands.hpp"

namespace tovik_app {
namespace {

// The third member set to false makes an argument optional. The corner row leaves it out and is
// required, which is why an empty object and a JSON null are both refused for missing corner.
const std::vector<ArgSpec> specs = {
    {"corner", ArgType::text},
    {"enabled", ArgType::boolean, false},
    {"fps", ArgType::u32, false},
    {"maxChars", ArgType::u64, false},
    {"bytes", ArgType::byte_list, false},
    {"sourceIds", ArgType::text_list, false},
    {"iceServers", ArgType::object_list, false},
    {"payload", ArgType::json, false},
};

TEST(CommandArgs, RefusalsNameTheKeyAndTheCommand) {
  // Accepted rows fix the lenient side: unknown keys pass, 30.0 counts as a whole number, and
  // 18446744073709551615 is the top of the u64 range. Refused rows sit just past a limit, such as
  // 4294967296 for u32 and 256 for a byte.
  struct Case {
    std::string_view args;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"corner":"top-left"})", ""},
      {R"({"corner":"x","enabled":null,"fps":null})", ""},  // null optional counts as absent
      {R"({"corner":"x","extra":1})", ""},
      {R"({"corner":"x","fps":30.0,"maxChars":18446744073709551615})", ""},
      {R"({"corner":"x","bytes":[0,255,7],"sourceIds":["monitor:1"],"iceServers":[{"urls":[]}]})", ""},
      {R"({})", R"(show_toast: argument "corner" is missing)"},
      {R"({"corner":null})", R"(show_toast: argument "corner" is missing)"},
      {R"(null)", R"(show_toast: argument "corner" is missing)"},
      {R"([1])", "show_toast: the arguments must be an object"},
      {R"({"corner":5})", R"(show_toast: argument "corner" must be a text)"},
      {R"({"corner":"x","enabled":"yes"})", R"(show_toast: argument "enabled" must be a boolean)"},
      {R"({"corner":"x","fps":-1})", R"(show_toast: argument "fps" must be a whole number from 0 to 4294967295)"},
      {R"({"corner":"x","fps":1.5})", R"(show_toast: argument "fps" must be a whole number from 0 to 4294967295)"},
      {R"({"corner":"x","fps":4294967296})", R"(show_toast: argument "fps" must be a whole number from 0 to 4294967295)"},
      {R"({"corner":"x","bytes":[256]})", R"(show_toast: argument "bytes" must be a list of numbers from 0 to 255)"},
      {R"({"corner":"x","bytes":"abc"})", R"(show_toast: argument "bytes" must be a list of numbers from 0 to 255)"},
      {R"({"corner":"x","sourceIds":[1]})", R"(show_toast: argument "sourceIds" must be a list of texts)"},
      {R"({"corner":"x","iceServers":["stun:x"]})", R"(show_toast: argument "iceServers" must be a list of objects)"},
  };
  for (const auto& c : cases) {
    const auto read = read_args("show_toast", specs, boost::json::parse(c.args));
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so an accepted row does
      // not touch it.
      EXPECT_TRUE(read) << c.args << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), c.error) << c.args;
    }
  }
}

TEST(CommandArgs, TypedAccess) {
  const auto args = read_args(
      "c", specs, boost::json::parse(R"({"corner":"tl","enabled":true,"fps":60,"bytes":[104,105],"sourceIds":["a","b"]})"));
  // Stops here on refusal, since the reads below dereference the result.
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("corner"), "tl");
  EXPECT_EQ(args->optional_boolean("enabled"), true);
  EXPECT_EQ(args->number("fps"), 60u);
  EXPECT_EQ(args->optional_number("maxChars"), std::nullopt);
  // Byte lists come back as a string: 104 and 105 are the characters h and i.
  EXPECT_EQ(args->bytes("bytes"), "hi");
  EXPECT_EQ(args->texts("sourceIds"), (std::vector<std::string>{"a", "b"}));
  // An absent optional JSON argument reads as JSON null, where an absent number reads as nullopt.
  EXPECT_TRUE(args->json("payload").is_null());
  EXPECT_EQ(unknown_command("nope"), "unknown command \"nope\"");
  EXPECT_EQ(command_not_allowed("window_set_position"), "command \"window_set_position\" is not allowed");
}

}  // namespace
}  // namespace tovik_app
