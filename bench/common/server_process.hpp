#pragma once

// A tovik-server process for the benchmarks that measure the real server from outside:
//
//   const std::uint16_t port = tovik::bench::free_port();
//   const pid_t pid = tovik::bench::spawn_quiet(tovik::bench::server_binary(),
//                                               {"PORT=" + std::to_string(port), "JWT_SECRET=...", ...});
//   ...                                  // connect_loopback(port) once it listens
//   ::kill(pid, SIGTERM);
//   ::waitpid(pid, nullptr, 0);

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tovik::bench {

// TOVIK_SERVER_BIN, or the tovik-server of the build the benchmark belongs to.
inline std::string server_binary() {
  if (const char* path = std::getenv("TOVIK_SERVER_BIN")) return path;
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "server" / "tovik-server")
      .string();
}

// A loopback port that nothing listens on at the moment.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Starts `binary` with `env` as its whole environment and its output discarded; the child's pid.
inline pid_t spawn_quiet(const std::string& binary, std::vector<std::string> env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execve(binary.c_str(), argv, envp.data());
    std::_Exit(127);
  }
  return pid;
}

}  // namespace tovik::bench
