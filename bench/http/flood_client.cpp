// A paced flood of requests from fresh client addresses, with an ordinary signed-in client probing
// beside it: the probe's latency percentiles while the flood runs.
//
//   bench_http_flood_client PORT RATE SECONDS TOKEN [PROBES [BLOCK [ADDRESSES]]]
//
// Every flood request is `GET /api/v1/auth/me` on its own connection, carrying an
// `x-forwarded-for` address never sent before (the server must trust the header), sent on a fixed
// schedule of RATE a second whatever the answers take (senders share one slot counter, so a slow
// answer does not lower the rate); RATE 0 sends no flood. The probe sends the same request with TOKEN
// every 80 ms, PROBES times (100), on a connection of its own each time, from ADDRESSES (12)
// addresses 10.251.BLOCK.n in turn (BLOCK 0): the route's sign-in limit allows one address 10
// requests a minute, so an ordinary client's probes must not be refused for their own count. Prints
// the rate reached, the answers of both by status and the probe's p50 and p99 in ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; the answer's status, 0 when none came.
int exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    std::string answer;
    // "connection: close": the answer ends with the stream.
    while (true) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (answer.size() > 12 && answer.starts_with("HTTP/1.1 ")) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

std::string request_from(const std::string& address, const std::string& token) {
  std::string head = "GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\nconnection: close\r\nx-forwarded-for: " + address + "\r\n";
  if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
  return head + "\r\n";
}

double percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::ranges::sort(samples);
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(static_cast<double>(samples.size()) * share))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT RATE SECONDS TOKEN [PROBES [BLOCK [ADDRESSES]]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string token = argv[4];
  const int probes = argc > 5 ? std::atoi(argv[5]) : 100;
  const std::string block = argc > 6 ? argv[6] : "0";
  const int probe_addresses = std::max(1, argc > 7 ? std::atoi(argv[7]) : 12);

  const auto start = Clock::now();
  const auto interval = std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0);
  const auto total = rate > 0 ? static_cast<std::int64_t>(rate * seconds) : 0;
  std::atomic<std::int64_t> next_slot{0};
  std::mutex answers_lock;
  std::map<int, std::int64_t> answers;

  // Enough senders that slots keep their time while answers take up to about 40 ms each.
  const int senders = total > 0 ? std::max(4, static_cast<int>(rate / 25)) : 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      std::map<int, std::int64_t> mine;
      while (true) {
        const std::int64_t slot = next_slot.fetch_add(1);
        if (slot >= total) break;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(interval * slot));
        // 13.x.y.z: a block no other benchmark uses, so every address is new to the limiter.
        const std::string address = "13." + std::to_string((slot >> 16) & 255) + "." + std::to_string((slot >> 8) & 255) +
                                    "." + std::to_string(slot & 255);
        ++mine[exchange(port, request_from(address, ""))];
      }
      std::lock_guard hold(answers_lock);
      for (auto [status, count] : mine) answers[status] += count;
    });
  }

  std::vector<double> latencies;
  std::map<int, int> probe_answers;
  for (int i = 0; i < probes; ++i) {
    const std::string probe = request_from("10.251." + block + "." + std::to_string(i % probe_addresses), token);
    const auto sent = Clock::now();
    ++probe_answers[exchange(port, probe)];
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::int64_t sent = 0;
  std::printf("flood answers:");
  for (auto [status, count] : answers) {
    std::printf(" %d x%lld", status, static_cast<long long>(count));
    sent += count;
  }
  std::printf("\nprobe answers:");
  for (auto [status, count] : probe_answers) std::printf(" %d x%d", status, count);
  std::printf("\nflood %.1f requests/s over %.1f s; probe GET /auth/me p50 %.2f ms p99 %.2f ms\n",
              static_cast<double>(sent) / elapsed, elapsed, percentile(latencies, 0.5), percentile(latencies, 0.99));
  return 0;
}
