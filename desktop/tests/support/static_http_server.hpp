#pragma once

// A loopback HTTP/1.1 server for tests: answers GET requests from a table of paths, one
// connection at a time, on a thread of its own.
//
//   StaticHttpServer server;
//   server.set("/update.json", 200, manifest_text);
//   fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/update.json");
//
// An unknown path answers 404. set() may be called while the server runs.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tovik_app::test {

class StaticHttpServer {
 public:
  StaticHttpServer();
  ~StaticHttpServer();
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, int status, std::string body, std::string content_type = "application/octet-stream");
  int requests(const std::string& path) const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::string content_type;
  };
  void serve();
  void answer(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace tovik_app::test
