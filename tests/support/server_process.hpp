#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_client.hpp"

namespace tovik::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The tovik-server binary (TOVIK_SERVER_BIN, set by CTest).
std::string server_binary();

// A TCP port on 127.0.0.1 that was free at the time of the call, below the outgoing range.
std::uint16_t free_port();

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A real tovik-server on a free loopback port with its own temporary folder (database
// "<dir>/tovik.db", uploads "<dir>/uploads") and JWT secret. The constructor returns once the server
// printed its listening line (or fails the test); the destructor stops it. `extra_env` adds or
// overrides variables (an empty value sets the variable to ""); `descriptor_limit` sets the
// process's soft and hard limit on open descriptors.
//
//   TestServer server;
//   auto response = server.get("/api/v1/servers", {{"authorization", "Bearer " + token}});
class TestServer {
 public:
  static constexpr std::string_view jwt_secret = "integration-test-secret";

  explicit TestServer(EnvList extra_env = {}, std::optional<std::size_t> descriptor_limit = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string database_path() const { return (dir() / "tovik.db").string(); }
  // Everything the server wrote to standard output and standard error so far.
  std::string output() const;
  bool running() const;

  HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HeaderList& headers = {}) const {
    return http_request(port_, method, target, body, headers);
  }
  HttpResponse get(std::string_view target, const HeaderList& headers = {}) const {
    return request("GET", target, {}, headers);
  }
  // A JSON body with "content-type: application/json".
  HttpResponse post_json(std::string_view target, std::string_view json, HeaderList headers = {}) const {
    headers.emplace_back("content-type", "application/json");
    return request("POST", target, json, headers);
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  mutable std::mutex output_mutex_;
  std::string output_;
  std::thread reader_;
};

// A user registered through POST /api/v1/auth/register (password "correct-horse-42", e-mail
// "<username>@example.com"); fails the test when registration does not succeed.
struct RegisteredUser {
  std::string id;
  std::string username;
  std::string token;
  // {"authorization": "Bearer <token>"}
  HeaderList auth() const { return {{"authorization", "Bearer " + token}}; }
};
RegisteredUser register_user(const TestServer& server, std::string_view username, const HeaderList& headers = {});

// Runs tovik-server to completion (killed after `timeout`) in `working_dir` with exactly `env`.
struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed
  std::string output;  // standard output and standard error together
};
ProcessResult run_server_to_exit(const EnvList& env, const std::filesystem::path& working_dir,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tovik::test
