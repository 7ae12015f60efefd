// The chat server linked into the host: started with the host's data folder when JWT_SECRET holds
// a value, reachable from the page under the asset origin (CORS and the gateway's origin check).

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

TEST(EmbeddedServer, APageSignedInInsideTheHostSendsAMessageThroughIt) {
  tovik::test::TempDir home;
  const std::uint16_t port = tovik::test::free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  HostProcess host({.data_home = home.path(),
                    .env = {{"JWT_SECRET", "desktop-test-secret"},
                            {"PORT", std::to_string(port)},
                            {"TOVIK_TEST_LOCAL_SERVER", address}}});
  host.wait_for_page();
  ASSERT_TRUE(eventually([&] { return tovik::test::http_request(port, "GET", "/api/v1/auth/me").status == 401; },
                         std::chrono::seconds(20)))
      << host.output();
  EXPECT_TRUE(std::filesystem::exists(host.data_folder() / "tovik.db"));
  EXPECT_TRUE(std::filesystem::is_directory(host.data_folder() / "uploads"));

  const boost::json::value result = host.eval(R"(
      const api = 'http://)" + address + R"(/api/v1';
      const host = window.__TOVIK_HOST__;
      const post = async (path, body, token) => {
        const response = await fetch(api + path, {
          method: 'POST',
          headers: Object.assign({ 'content-type': 'application/json' }, token ? { authorization: 'Bearer ' + token } : {}),
          body: JSON.stringify(body),
        });
        return { status: response.status, body: await response.json() };
      };
      const registered = await post('/auth/register', { username: 'ada', password: 'correct-horse-42', email: 'ada@example.com' });
      await host.invoke('set_secret', { name: 'access_token', value: registered.body.token });
      const token = await host.invoke('get_secret', { name: 'access_token' });
      const server = await post('/servers', { name: 'Guild' }, token);
      const channels = await (await fetch(api + '/servers/' + server.body.id + '/channels',
                                           { headers: { authorization: 'Bearer ' + token } })).json();
      const general = channels.find((c) => c.name === 'general');

      const socket = new WebSocket('ws://)" + address + R"(/api/v1/ws');
      const frames = [];
      const arrived = new Promise((resolve) => {
        socket.onmessage = (event) => {
          const frame = JSON.parse(event.data);
          frames.push(frame.type);
          if (frame.type === 'new_message') resolve(frame.data);
        };
      });
      await new Promise((resolve) => (socket.onopen = resolve));
      socket.send(JSON.stringify({ type: 'auth', data: { token } }));
      await new Promise((resolve) => setTimeout(resolve, 300));
      const sent = await post('/channels/' + general.id + '/messages', { content: 'hello from the desktop', nonce: '' }, token);
      const live = await Promise.race([arrived, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]);
      socket.close();
      return { registered: registered.status, server: server.status, sent: sent.status,
               content: sent.body.content, live: live && live.content };)");
  ASSERT_TRUE(result.is_object()) << result << "\n" << host.output();
  EXPECT_EQ(result.at("registered"), 201) << result;
  EXPECT_EQ(result.at("server"), 201);
  EXPECT_EQ(result.at("sent"), 201);
  EXPECT_EQ(result.at("content"), "hello from the desktop");
  EXPECT_EQ(result.at("live"), "hello from the desktop");
}

}  // namespace
}  // namespace tovik_app::test
