// The server rail: list order, moving one server, and saving and reading the whole layout.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/servers_fixture.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;

class ServerRail : public ServersApi {
 protected:
  static HttpResponse put(const std::string& path, const User& user, std::string_view body) {
    return call("PUT", path, user, body);
  }

  // Reads the order from the plain server list, so a saved layout is checked through a second
  // endpoint and not just through its own answer.
  static std::vector<std::string> rail(const User& user) {
    std::vector<std::string> names;
    const auto servers = json_of(get("/servers", user));
    for (const auto& server : servers.as_array()) names.push_back(str(server, "name"));
    return names;
  }
};

TEST_F(ServerRail, LayoutRoundTripsFoldersAndOrder) {
  const User user = add_user("rail");
  // A user without servers gets two empty arrays, not null or an error.
  EXPECT_EQ(get("/servers/layout", user).body, R"({"folders":[],"memberships":[]})");
  const std::string a = str(create_server(user, "A"), "id");
  const std::string b = str(create_server(user, "B"), "id");
  const std::string c = str(create_server(user, "C"), "id");
  const std::string d = str(create_server(user, "D"), "id");

  // Asks for D, a folder with B and A, an empty folder, then C. The body also puts "kind" last in
  // one item and adds an unknown key to another, neither of which may cause a refusal.
  const auto saved = put("/servers/layout", user,
                         R"({"items":[{"kind":"server","server_id":")" + d + R"("},)"
                         R"({"name":"Games","server_ids":[")" + b + R"(",")" + a + R"("],"kind":"folder"},)"
                         R"({"kind":"folder","server_ids":[]},)"
                         R"({"kind":"server","server_id":")" + c + R"(","extra":1}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto layout = json_of(saved);
  const auto& folders = layout.at("folders").as_array();
  // Two folders were sent; the one without servers is not stored.
  ASSERT_EQ(folders.size(), 1u);
  // The folder was sent without an id, so the server's own choice has to be read back before the
  // full answer can be spelled out.
  const std::string folder = str(folders[0], "id");
  // Servers are numbered straight through, inside folders and out: D 0, B 1, A 2, C 3. The folder
  // itself has position 1.
  const std::string expected = R"({"folders":[{"id":")" + folder + R"(","name":"Games","position":1}],)"
                               R"("memberships":[{"folder_id":null,"position":0,"server_id":")" + d + R"("},)"
                               R"({"folder_id":")" + folder + R"(","position":1,"server_id":")" + b + R"("},)"
                               R"({"folder_id":")" + folder + R"(","position":2,"server_id":")" + a + R"("},)"
                               R"({"folder_id":null,"position":3,"server_id":")" + c + R"("}]})";
  EXPECT_EQ(saved.body, expected);
  // Reading must give the same text as saving, key order included.
  EXPECT_EQ(get("/servers/layout", user).body, expected);
  EXPECT_EQ(rail(user), (std::vector<std::string>{"D", "B", "A", "C"}));

  // Saving the folder again by id renames it; leaving it out deletes it and frees its servers.
  const auto renamed = put("/servers/layout", user,
                           R"({"items":[{"kind":"folder","folder_id":")" + folder + R"(","name":null,"server_ids":[")" +
                               a + R"("]}]})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(json_of(renamed).at("folders").at(0).at("name").is_null());
  // An empty list removes the folders but not the memberships; the servers come back outside any
  // folder.
  const auto emptied = put("/servers/layout", user, R"({"items":[]})");
  ASSERT_EQ(emptied.status, 200);
  EXPECT_TRUE(json_of(emptied).at("folders").as_array().empty());
  // The parsed answer needs a name because the loop walks an array inside it by reference. Before
  // C++23 a temporary in that expression would be destroyed before the first pass.
  const auto after_empty = json_of(emptied);
  for (const auto& membership : after_empty.at("memberships").as_array()) {
    EXPECT_TRUE(membership.at("folder_id").is_null());
  }
}

TEST_F(ServerRail, LayoutRefusals) {
  const User user = add_user("rail");
  const User other = add_user("other");
  const std::string mine = str(create_server(user, "Mine"), "id");
  const std::string theirs = str(create_server(other, "Theirs"), "id");
  struct Row {
    std::string body;
    std::string expected;
  };
  // These bodies can be read but ask for something not allowed: a server the user hasn't joined,
  // one server placed both at the top level and in a folder, and an unknown folder id that is
  // given a server.
  const std::vector<Row> rows = {
      {R"({"items":[{"kind":"server","server_id":")" + theirs + R"("}]})", "403 Not a member of that server"},
      {R"({"items":[{"kind":"server","server_id":")" + mine + R"("},{"kind":"folder","server_ids":[")" + mine +
           R"("]}]})",
       "400 Server appears more than once in layout"},
      {R"({"items":[{"kind":"folder","folder_id":"nope","server_ids":[")" + mine + R"("]}]})", "403 Folder not found"},
  };
  for (const auto& row : rows) {
    // Adds the request body to a failure message, since all rows share one assertion.
    SCOPED_TRACE(row.body);
    EXPECT_EQ(refusal(put("/servers/layout", user, row.body)), row.expected);
  }
  // A folder id that is not his, with no servers, is ignored.
  EXPECT_EQ(put("/servers/layout", user, R"({"items":[{"kind":"folder","folder_id":"nope","server_ids":[]}]})").status,
            200);

  // Holds the message without its position, which the check below appends in part.
  struct Unreadable {
    std::string body;
    std::string message;
  };
  // These bodies fail while being read, so they get 422 and not the 400 or 403 above. Faults
  // inside an item carry its index, as in items[0]; faults in the outer object have no such
  // prefix.
  const std::vector<Unreadable> unreadable = {
      {"{}", "missing field `items`"},
      {R"({"items":[{"server_id":"x"}]})", "items[0]: missing field `kind`"},
      {R"({"items":[{"kind":"shelf"}]})", "items[0]: unknown variant `shelf`, expected `server` or `folder`"},
      {R"({"items":[{"kind":"folder","name":"x"}]})", "items[0]: missing field `server_ids`"},
      {R"({"items":[5]})", "items[0]: invalid type: integer `5`, expected internally tagged enum LayoutItem"},
      {R"({"items":[{"kind":"server","server_id":7}]})", "items[0]: invalid type: integer `7`, expected a string"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
  };
  for (const auto& row : unreadable) {
    SCOPED_TRACE(row.body);
    const auto response = put("/servers/layout", user, row.body);
    EXPECT_EQ(response.status, 422);
    // The bodies have no line breaks, so the line is 1 in each case, while the column is left
    // open.
    EXPECT_NE(response.body.find(row.message + " at line 1 column "), std::string::npos) << response.body;
  }
}

TEST_F(ServerRail, ReorderMovesOneServer) {
  const User user = add_user("rail");
  // With no servers at all the answer differs from the one for an unknown id among existing
  // servers, checked at the end of this test.
  EXPECT_EQ(refusal(put("/servers/reorder", user, R"({"server_id":"x","position":0})")), "404 No servers found");
  std::vector<std::string> ids;
  // New servers join the end of the rail, which gives A, B, C as the starting order.
  for (const char* name : {"A", "B", "C"}) ids.push_back(str(create_server(user, name), "id"));

  // Moving C from index 2 to 0 shifts the others down by one and keeps their order.
  EXPECT_EQ(put("/servers/reorder", user, R"({"server_id":")" + ids[2] + R"(","position":0})").status, 204);
  EXPECT_EQ(rail(user), (std::vector<std::string>{"C", "A", "B"}));
  // A position past the end is accepted and means last: 1000 among three servers puts C at index
  // 2.
  EXPECT_EQ(put("/servers/reorder", user, R"({"server_id":")" + ids[2] + R"(","position":1000})").status, 204);
  EXPECT_EQ(rail(user), (std::vector<std::string>{"A", "B", "C"}));
  // The lower end is not clamped in the same way: -1 is refused.
  EXPECT_EQ(refusal(put("/servers/reorder", user, R"({"server_id":")" + ids[0] + R"(","position":-1})")),
            "400 Position must be >= 0");
  EXPECT_EQ(refusal(put("/servers/reorder", user, R"({"server_id":"elsewhere","position":0})")), "404 Server not found");
}

}  // namespace
}  // namespace tovik::test
