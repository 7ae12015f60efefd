// The keychain commands against the session's Secret Service (an unlocked GNOME keyring).

#include <gtest/gtest.h>

#include "desktop/tests/support/host_process.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

TEST(Keychain, SecretsSurviveARestartOfTheHost) {
  tovik::test::TempDir home;
  {
    HostProcess host({.data_home = home.path()});
    host.wait_for_page();
    EXPECT_EQ(host.invoke("get_secret", {{"name", "access_token"}}).value, nullptr);
    ASSERT_TRUE(host.invoke("set_secret", {{"name", "access_token"}, {"value", "first"}}).ok);
    ASSERT_TRUE(host.invoke("set_secret", {{"name", "access_token"}, {"value", "eyJhbGciOi.second.token"}}).ok);
    ASSERT_TRUE(host.invoke("set_secret", {{"name", "ai_api_key"}, {"value", ""}}).ok);
    EXPECT_TRUE(host.invoke("delete_secret", {{"name", "ai_api_key"}}).ok);
    EXPECT_TRUE(host.invoke("delete_secret", {{"name", "ai_api_key"}}).ok);  // twice is fine

    const Invoked refused = host.invoke("set_secret", {{"name", "password"}, {"value", "hunter2"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "unknown keychain entry \"password\": only access_token and ai_api_key are kept");
    host.invoke_and_let_go("window_close");
    ASSERT_EQ(host.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(host.log().find("second.token"), std::string::npos);
  }
  HostProcess again({.data_home = home.path()});
  again.wait_for_page();
  EXPECT_EQ(again.invoke("get_secret", {{"name", "access_token"}}).value, "eyJhbGciOi.second.token");
  EXPECT_EQ(again.invoke("get_secret", {{"name", "ai_api_key"}}).value, nullptr);
  EXPECT_TRUE(again.invoke("delete_secret", {{"name", "access_token"}}).ok);
  EXPECT_EQ(again.invoke("get_secret", {{"name", "access_token"}}).value, nullptr);
}

}  // namespace
}  // namespace tovik_app::test
