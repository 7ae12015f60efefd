/*
 * Ignores SIGPIPE before starting, so a write to a closed socket returns an error instead of
 * ending the process.
 */
#include <csignal>

#include "server/app/startup.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  tovik::start_server();
}
