/*
 * Keeps one host running per data folder and passes a later launch's arguments to it. acquire
 * takes a file lock; its holder then calls listen, which binds a socket and starts a thread
 * running serve. A launch that was refused the lock calls hand_over_arguments, which connects to
 * that socket, sends one line of JSON and waits for "ok". A pipe carries the stop signal from the
 * destructor to the thread. listen relies on the lock being held, since it removes whatever socket
 * it finds.
 */
#include "desktop/core/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tovik_app {
namespace {

constexpr std::size_t max_hand_over_bytes = 64 * 1024;
// Used on both sides: the host waits this long for the line, and the sender this long for the
// answer.
constexpr std::chrono::milliseconds answer_patience{5000};

std::filesystem::path socket_path(const std::filesystem::path& folder) { return folder / "instance.sock"; }

std::string errno_text() { return std::strerror(errno); }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating null must fit too. On Linux sun_path has 108 bytes, so a path of 107 is
  // accepted and one of 108 refused.
  if (text.size() >= sizeof address.sun_path) return std::unexpected("the path " + text + " is too long for a socket");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads up to a line end (not kept), `limit` bytes, or until `deadline`.
std::expected<std::string, std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  while (true) {
    // The time left is worked out anew on each round, so a peer sending single bytes cannot
    // stretch the wait. The cast rounds down, so less than one millisecond counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("no answer in time"));
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(std::string("the connection closed"));
    line.append(buffer, static_cast<std::size_t>(got));
    // Whatever follows the line end is dropped, as a connection carries one line each way.
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > max_hand_over_bytes) return std::unexpected(std::string("too long"));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could end
    // the process. send may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Accepts the line as a whole or not at all: ["a","b"] gives two arguments, [] gives an empty list
// that still counts as a hand-over, and ["a",1] gives nullopt.
std::optional<std::vector<std::string>> read_arguments(std::string_view line) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(line, error);
  if (error || !value.is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& arg : value.get_array()) {
    if (!arg.is_string()) return std::nullopt;
    args.emplace_back(arg.get_string());
  }
  return args;
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, LockRefusal> InstanceLock::acquire(const std::filesystem::path& folder) {
  const std::string path = (folder / "instance.lock").string();
  // O_CLOEXEC matters here, because a program started by the host would otherwise inherit the
  // descriptor and keep the lock after the host has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockRefusal{false, "cannot open " + path + ": " + errno_text()});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK alone means that someone else has the lock. It is noted, with the error text,
    // before close can change errno.
    const bool held = errno == EWOULDBLOCK;
    const std::string reason = errno_text();
    ::close(fd);
    return std::unexpected(LockRefusal{held, held ? "another Tovik runs on " + folder.string() : "cannot lock " + path +
                                                                                                   ": " + reason});
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(folder, fd));
}

// The thread is stopped first, since it uses the descriptors closed below. join waits for a
// hand-over in progress, and `received` must not destroy this object, as a thread cannot join
// itself.
InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listener_ >= 0) ::unlink(socket_path(folder_).c_str());
  // The lock is released last, so the socket name is removed while no new host can have bound its
  // own.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<void, std::string> InstanceLock::listen(std::function<void(std::vector<std::string>)> received) {
  auto address = address_of(socket_path(folder_));
  if (!address) return std::unexpected(address.error());
  // Holding the lock, any socket left there belongs to a host that has ended.
  ::unlink(address->sun_path);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected("cannot make the instance socket: " + errno_text());
  // Mask 0177 leaves 0600 of the socket's mode from the moment it exists. The mask belongs to the
  // whole process, so it is put back right after bind.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(previous);
  if (bound != 0 || ::listen(listener_, 8) != 0) {
    return std::unexpected("cannot listen on " + socket_path(folder_).string() + ": " + errno_text());
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe: " + errno_text());
  // Stored before the thread starts, because serve reads it without a lock.
  received_ = std::move(received);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void InstanceLock::serve() {
  while (true) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before a waiting client, which then gets no answer.
    if (ready[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto line = read_line(client, std::chrono::steady_clock::now() + answer_patience);
    const auto args = line ? read_arguments(*line) : std::nullopt;
    if (args) {
      // "ok" is sent only after the callback returns, so a slow callback can outlast the sender's
      // wait and make it report a failure.
      received_(*args);
      write_all(client, "ok\n");
    } else {
      write_all(client, "refused\n");
    }
    ::close(client);
  }
}

std::expected<void, std::string> hand_over_arguments(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds patience) {
  auto address = address_of(socket_path(folder));
  if (!address) return std::unexpected(address.error());
  boost::json::array list;
  for (const auto& arg : args) list.emplace_back(arg);
  // JSON escapes a line end inside an argument, so the added one is the only one in the message.
  const std::string message = boost::json::serialize(list) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string failure = "the running Tovik does not listen";
  // At least one attempt is made, even with a patience of zero. Only a failed connection is
  // retried; once connected, any failure is final, so the arguments are not delivered twice.
  do {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot make a socket: " + errno_text());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      const bool sent = write_all(fd, message);
      auto answer = sent ? read_line(fd, std::chrono::steady_clock::now() + answer_patience)
                         : std::expected<std::string, std::string>(std::unexpected(std::string("cannot send")));
      ::close(fd);
      if (answer && *answer == "ok") return {};
      return std::unexpected("the running Tovik did not take the arguments: " + (answer ? *answer : answer.error()));
    }
    failure = "cannot reach the running Tovik at " + socket_path(folder).string() + ": " + errno_text();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::unexpected(failure);
}

}  // namespace tovik_app
