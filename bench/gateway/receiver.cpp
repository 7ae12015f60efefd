/*
 * Drives many WebSocket clients from one thread: an epoll loop waits on their nonblocking sockets
 * and on standard input together. A client moves from connecting through handshaking to open and
 * ends as closed; received bytes gather in its input buffer until whole frames can be cut from it,
 * and bytes to send wait in its output buffer until the socket takes them. Text frames feed the
 * counters and the delay histogram, which commands from standard input print or clear. Since one
 * thread does it all, that shared state needs no locks.
 */
#include "bench/gateway/receiver.hpp"
#include "bench/gateway/frame_header.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tovik::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t bucket_count = 600000;  // 100 µs each: up to 60 s
constexpr std::size_t max_handshaking = 500;  // clients between connect and their first frame

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A client frame: FIN, the opcode, the mask bit with the length, and a zero mask (which leaves the
// payload as it is).
std::string client_frame(unsigned opcode, std::string_view payload) {
  // Lengths up to 125 fit in the second byte itself; from 126 on that byte holds 126 and two more
  // carry the length, high byte first, so 300 becomes 0x01 0x2C. Two bytes hold at most 65535,
  // which is therefore the longest payload this can frame.
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(4, '\0');
  frame.append(payload);
  return frame;
}

// Counts matches that don't overlap, as each search resumes behind the last match. The needle must
// not be empty, or the search would stay in one place forever.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

struct Client {
  enum class State { connecting, handshaking, open, closed };
  int fd = -1;
  State state = State::connecting;
  std::string token;
  std::string forwarded_for;
  std::string in;
  std::string out;
  bool ready = false;
  std::size_t presences = 0;
};

class Receiver {
 public:
  Receiver(std::uint16_t port, std::vector<Client> clients) : port_(port), clients_(std::move(clients)) {
    histogram_.assign(bucket_count, 0);
  }

  int run() {
    epoll_ = epoll_create1(0);
    // read_commands reads until nothing is left, so standard input must not block, or the clients
    // would stall with it.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    // The largest 64-bit value marks standard input; clients use their index as key, which can't
    // get that high.
    add(0, EPOLLIN, std::numeric_limits<std::uint64_t>::max());
    std::vector<epoll_event> events(1024);
    while (!quit_) {
      start_more();
      const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < ready; ++i) {
        const auto key = events[i].data.u64;
        if (key == std::numeric_limits<std::uint64_t>::max()) {
          read_commands();
          continue;
        }
        on_event(clients_[key], events[i].events);
      }
    }
    return 0;
  }

 private:
  void add(int fd, std::uint32_t events, std::uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void modify(Client& client, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<std::uint64_t>(&client - clients_.data());
    epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
  }

  // Keeps at most `max_handshaking` clients between connect and their first frame.
  void start_more() {
    while (next_ < clients_.size() && next_ - ready_ - closed_ < max_handshaking) {
      Client& client = clients_[next_];
      client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const int on = 1;
      setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      client.out = fmt::format(
          "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Forwarded-For: {}\r\n\r\n",
          client.forwarded_for);
      add(client.fd, EPOLLOUT | EPOLLIN, next_);
      ++next_;
    }
  }

  void close_client(Client& client) {
    // Repeated calls do nothing, so closed_ counts a client once and its descriptor, whose number
    // may by then belong to another socket, isn't closed twice.
    if (client.state == Client::State::closed) return;
    client.state = Client::State::closed;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    ::close(client.fd);
    ++closed_;
  }

  void flush(Client& client) {
    while (!client.out.empty()) {
      const auto sent = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      client.out.erase(0, static_cast<std::size_t>(sent));
    }
    // Epoll reports a writable socket again and again while asked to, so EPOLLOUT stays on just as
    // long as bytes are left; otherwise the loop would spin.
    modify(client, client.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
  }

  void on_event(Client& client, std::uint32_t events) {
    if (client.state == Client::State::closed) return;
    // This comes before the read below: an answer arriving in the same event must find the client
    // in handshaking, or its HTTP text would be parsed as frames.
    if (client.state == Client::State::connecting && (events & EPOLLOUT)) client.state = Client::State::handshaking;
    if (events & EPOLLOUT) flush(client);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(client);
  }

  void read(Client& client) {
    char chunk[65536];
    while (true) {
      const auto got = ::recv(client.fd, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_client(client);
        return;
      }
      if (got < 0) break;
      client.in.append(chunk, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof chunk) break;
    }
    if (client.state == Client::State::handshaking) {
      const auto end = client.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (!client.in.starts_with("HTTP/1.1 101")) {
        close_client(client);
        return;
      }
      // Frames may follow the head in the same read. They are kept and parsed at the end of this
      // call, as no further event need come for bytes already taken from the socket.
      client.in.erase(0, end + 4);
      client.state = Client::State::open;
      // With a token, the client becomes ready at its first text frame; without one, the finished
      // upgrade is enough.
      if (!client.token.empty()) {
        client.out += client_frame(0x1, R"({"type":"auth","data":{"token":")" + client.token + "\"}}");
      } else {
        become_ready(client);
      }
      flush(client);
    }
    parse_frames(client);
  }

  void become_ready(Client& client) {
    // Called for every text frame, but a client counts once, so ready_ns_ ends as the time of the
    // latest client to become ready.
    if (client.ready) return;
    client.ready = true;
    ++ready_;
    ready_ns_ = now_ns();
  }

  // Cuts whole frames off the input and leaves an incomplete one for the next read. The view
  // points into client.in, so that string must stay unchanged until the loop is over; the parsed
  // bytes are erased in one go at the end.
  void parse_frames(Client& client) {
    std::size_t at = 0;
    const std::string_view data(client.in);
    while (true) {
      const auto header = read_frame_header(data.substr(at));
      if (!header || data.size() - at - header->size < header->length) break;
      const auto payload = data.substr(at + header->size, header->length);
      const auto opcode = header->opcode;
      at += header->size + header->length;
      if (opcode == 0x1) {
        on_text(client, payload);
      } else if (opcode == 0x9) {
        client.out += client_frame(0xA, payload);
        flush(client);
      } else if (opcode == 0x8) {
        close_client(client);
        return;
      }
    }
    client.in.erase(0, at);
  }

  void on_text(Client& client, std::string_view text) {
    ++frames_;
    become_ready(client);
    if (const auto at = text.find("bench "); at != std::string_view::npos) {
      ++marked_;
      const char* cursor = text.data() + at + 6;
      char* end = nullptr;
      // The first call skips the sequence number and leaves end behind it; the second skips the
      // space and reads the send time.
      std::strtoull(cursor, &end, 10);
      const auto sent = static_cast<std::int64_t>(std::strtoull(end, nullptr, 10));
      // A delay of 1234567 ns gives 1234 µs and bucket 12. A negative one becomes 0, as the cast
      // to an unsigned type would otherwise put it in the last bucket, which takes everything too
      // long for the others.
      const auto micros = std::max<std::int64_t>(0, (now_ns() - sent) / 1000);
      ++histogram_[std::min<std::size_t>(static_cast<std::size_t>(micros / 100), bucket_count - 1)];
      return;
    }
    if (text.starts_with(R"({"type":"presence_update")")) {
      ++client.presences;
    } else if (text.starts_with(R"({"type":"presence_bulk")")) {
      client.presences += count_of(text, R"("user_id")");
    }
  }

  void read_commands() {
    char chunk[256];
    while (true) {
      const auto got = ::read(0, chunk, sizeof chunk);
      if (got == 0) {
        quit_ = true;
        return;
      }
      if (got < 0) break;
      commands_.append(chunk, static_cast<std::size_t>(got));
    }
    for (auto end = commands_.find('\n'); end != std::string::npos; end = commands_.find('\n')) {
      const std::string command = commands_.substr(0, end);
      commands_.erase(0, end + 1);
      answer(command);
    }
  }

  void answer(const std::string& command) {
    if (command == "quit") {
      quit_ = true;
    } else if (command == "status") {
      fmt::print("status {} {} {}\n", frames_, ready_, closed_);
    } else if (command == "reset") {
      // ready_, closed_ and the clients' presences are kept, as they describe connections rather
      // than a measurement.
      frames_ = marked_ = 0;
      std::ranges::fill(histogram_, 0);
      cpu_at_reset_ = cpu_seconds();
      fmt::print("reset\n");
    } else if (command == "report") {
      // The smallest count over clients not closed, those still connecting included, so a value
      // above 0 says each of them has learnt of a presence. If there is no such client, 0 is
      // printed.
      std::size_t presence_min = std::numeric_limits<std::size_t>::max();
      for (const auto& client : clients_) {
        if (client.state != Client::State::closed) presence_min = std::min(presence_min, client.presences);
      }
      const double cpu = cpu_seconds() - cpu_at_reset_;
      std::string hist;
      for (std::size_t i = 0; i < histogram_.size(); ++i) {
        if (histogram_[i] != 0) hist += fmt::format("{}{}:{}", hist.empty() ? "" : ",", i, histogram_[i]);
      }
      fmt::print("report frames={} marked={} ready={} closed={} ready_ns={} presence_min={} cpu={:.3f} hist={}\n",
                 frames_, marked_, ready_, closed_, ready_ns_,
                 presence_min == std::numeric_limits<std::size_t>::max() ? 0 : presence_min, cpu, hist);
    }
    // Output to a pipe is buffered, so without this the answer might not reach whoever waits for
    // it.
    std::fflush(stdout);
  }

  std::uint16_t port_;
  // Never resized after construction: the epoll keys are positions in it, and modify works out a
  // client's position from its address.
  std::vector<Client> clients_;
  int epoll_ = -1;
  std::size_t next_ = 0;
  std::size_t ready_ = 0;
  std::size_t closed_ = 0;
  std::int64_t ready_ns_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t marked_ = 0;
  std::vector<std::uint32_t> histogram_;
  double cpu_at_reset_ = 0;  // the report gives the CPU used since the last reset (or the start)
  std::string commands_;
  bool quit_ = false;
};

}  // namespace

int run_receiver(int argc, char** argv) {
  if (argc < 6) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::string tokens_file = argv[3];
  const auto first = static_cast<std::size_t>(std::atoll(argv[4]));
  const auto count = static_cast<std::size_t>(std::atoll(argv[5]));
  std::vector<std::string> tokens;
  if (tokens_file != "-") {
    std::ifstream in(tokens_file);
    for (std::string line; std::getline(in, line);) tokens.push_back(line);
  }
  std::vector<Client> clients(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = first + i;
    // FIRST counts from 0, and a file with too few lines makes at() throw.
    if (!tokens.empty()) clients[i].token = tokens.at(n);
    // The gateway's route counts upgrades per client address; each client poses as its own.
    clients[i].forwarded_for = fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255);
  }
  return Receiver(port, std::move(clients)).run();
}

}  // namespace tovik::bench
