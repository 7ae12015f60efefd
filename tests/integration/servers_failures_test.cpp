// Failures in the middle of a membership change leave nothing half done: database faults are
// injected with triggers on the running server's database.

#include <boost/json.hpp>
#include <string>

#include "tests/integration/servers_fixture.hpp"

namespace tovik::test {
namespace {

// Every test shares one running server and one database within the suite, so an injected fault has
// to be taken out again before the next test starts. Each test runs the same operation twice where
// it can: once with the trigger in place and once without.
class MembershipFailures : public ServersApi {
 protected:
  // GoogleTest also runs this when a failed ASSERT has ended the test early, so a left-over
  // trigger can't make the next test fail. IF EXISTS covers the normal case, in which the test has
  // already dropped its own.
  void TearDown() override {
    sql("DROP TRIGGER IF EXISTS refuse_invite_use; DROP TRIGGER IF EXISTS refuse_membership_delete;");
  }

  // Binds value to the statement's single placeholder and dereferences the result unchecked, so
  // the statement must be valid and yield one integer.
  static std::int64_t count(const std::string& statement, const std::string& value) {
    return *db().query_one<std::int64_t>(statement, value);
  }
};

TEST_F(MembershipFailures, JoinWhoseUseCannotBeCountedIsUndone) {
  const User owner = add_user("owner");
  const User guest = add_user("guest");
  const std::string id = str(create_server(owner), "id");
  // With a single use allowed, a failed join that still counted would exhaust the invite and make
  // the later join fail.
  const auto created = post("/servers/" + id + "/invites", owner, R"({"max_uses":1})");
  ASSERT_EQ(created.status, 201);
  const std::string code = str(json_of(created), "code");

  // ABORT undoes only the failing UPDATE and leaves an open transaction open. A membership written
  // earlier in the same join therefore disappears only if the server rolls back.
  sql("CREATE TRIGGER refuse_invite_use BEFORE UPDATE OF uses ON invites BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_EQ(refusal(post("/servers/join", guest, R"({"invite_code":")" + code + R"("})")), "500 Database error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE user_id = ?", guest.id), 0);
  sql("DROP TRIGGER refuse_invite_use;");

  // The same guest and code now succeed, and uses is 1 rather than 2, so the refused attempt left
  // no trace.
  join(guest, code);
  EXPECT_EQ(count("SELECT uses FROM invites WHERE code = ?", code), 1);
}

TEST_F(MembershipFailures, FailedKickKeepsTheMembersRoles) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  join(member, first_invite_code(owner, id));
  const auto role = post("/servers/" + id + "/roles", owner, R"({"name":"Crew"})");
  ASSERT_EQ(role.status, 201);
  // Gives the member one row in member_roles, whose survival is what the failed kick is judged by.
  ASSERT_EQ(call("PATCH", "/servers/" + id + "/members/" + member.id + "/roles", owner,
                 R"({"role_ids":[")" + str(json_of(role), "id") + R"("]})")
                .status,
            204);

  // Both removal paths, kick by the owner and leaving by the member, must delete this row, so one
  // trigger breaks both.
  sql("CREATE TRIGGER refuse_membership_delete BEFORE DELETE ON memberships BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id + "/members/" + member.id, owner)), "500 Failed to kick member");
  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id + "/members/me", member)), "500 Failed to leave server");
  EXPECT_EQ(count("SELECT COUNT(*) FROM member_roles WHERE user_id = ?", member.id), 1);
  sql("DROP TRIGGER refuse_membership_delete;");

  // The counterpart: once the delete can go through, the role row goes with the membership, so the
  // 1 above came from the failure being undone.
  ASSERT_EQ(call("DELETE", "/servers/" + id + "/members/" + member.id, owner).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM member_roles WHERE user_id = ?", member.id), 0);
}

TEST_F(MembershipFailures, MemberListHidesRolesOfInvisibleChannels) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const User insider = add_user("insider");
  const std::string id = str(create_server(owner), "id");
  const std::string code = first_invite_code(owner, id);
  join(member, code);
  join(insider, code);
  const std::string secret = str(json_of(post("/servers/" + id + "/roles", owner, R"({"name":"Secret"})")), "id");
  const std::string everyone =
      *db().query_one<std::string>("SELECT id FROM roles WHERE server_id = ? AND is_default = 1", id);
  const std::string general =
      *db().query_one<std::string>("SELECT id FROM channels WHERE server_id = ? AND name = 'general'", id);
  // Denies the value 1 on general to the default role and allows it to Secret, so the two ordinary
  // members differ only in holding Secret.
  sql("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('" + general + "', '" + everyone +
      "', 0, 1), ('" + general + "', '" + secret + "', 1, 0)");
  ASSERT_EQ(call("PATCH", "/servers/" + id + "/members/" + insider.id + "/roles", owner,
                 R"({"role_ids":[")" + secret + R"("]})")
                .status,
            204);

  // Returns the insider's roles as this viewer is shown them. "absent" keeps a missing entry apart
  // from an entry with an empty list, "[]".
  const auto roles_of_insider = [&](const User& viewer) {
    const auto members = json_of(get("/servers/" + id + "/members", viewer));
    for (const auto& entry : members.as_array()) {
      if (str(entry, "id") == insider.id) return boost::json::serialize(entry.at("roles"));
    }
    return std::string("absent");
  };
  // The plain member still sees the insider in the list, but without the role; holders of it and
  // the owner see it.
  EXPECT_EQ(roles_of_insider(member), "[]");
  EXPECT_EQ(roles_of_insider(insider), "[\"" + secret + "\"]");
  EXPECT_EQ(roles_of_insider(owner), "[\"" + secret + "\"]");
  const auto listed = json_of(get("/servers/" + id + "/roles", member));
  EXPECT_EQ(listed.as_array().size(), 1u);  // only the default role
}

}  // namespace
}  // namespace tovik::test
