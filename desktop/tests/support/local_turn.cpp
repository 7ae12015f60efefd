/*
 * Runs a turnserver child process for as long as a LocalTurn object lives. The constructor picks a
 * free loopback port, builds the command line, forks, and polls with TCP connects until the server
 * answers; the destructor stops the child and reaps it. The same port number serves the TCP probe,
 * the server's listening port and url().
 */
#include "desktop/tests/support/local_turn.hpp"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovik_app {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed before returning so that turnserver can bind the same number.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

LocalTurn::LocalTurn(TurnOptions options) : udp_(options.udp), port_(free_tcp_port()) {
  std::vector<std::string> args{"turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls",
                                "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(port_), "--lt-cred-mech",
                                "--user=sharer:turn-secret", "--realm=tovik.test", "--allow-loopback-peers",
                                "--min-port=49200", "--max-port=49300", "--no-stdout-log", "--log-file=/dev/null"};
  // TCP stays on either way: it is how the tests see the server listen.
  if (!options.udp) args.emplace_back("--no-udp");
  if (options.max_bytes_per_second > 0) args.push_back("--max-bps=" + std::to_string(options.max_bytes_per_second));
  pid_ = ::fork();
  if (pid_ == 0) {
    // execvp wants a null-terminated array of char pointers. They point into args, which stays
    // alive in the child until exec replaces it.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("turnserver", argv.data());
    ::_exit(127);
  }
  // Up to 100 tries 20 ms apart, so about two seconds. The constructor then returns either way,
  // which is why tests assert listening().
  for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

LocalTurn::~LocalTurn() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool LocalTurn::listening() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port_);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tovik_app
