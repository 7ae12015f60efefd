/*
 * Runs a scripted web server inside the test process: one thread accepts connections and gives
 * each its own thread, which reads a request, records it, asks the handler for the answer and
 * writes it out. The constructor binds, listens and starts accepting, so the port and URLs can be
 * used as soon as it returns. Recorded requests are shared between threads under one mutex. The
 * handler runs outside that mutex on the connection's thread, so calls for parallel connections
 * can overlap and a handler must guard its own state.
 */
#pragma once

// A small scripted HTTP/1.1 server on 127.0.0.1 for tests that need a stand-in for an outside host.
// Each connection carries one request; the handler decides the answer, and every request is recorded.
// With TLS files (see test_certificates.hpp) it speaks HTTPS.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovik::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Compares exactly, so the name must be given in lower case, as the keys are stored. The first
  // of several equal headers wins, and an absent header looks the same as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return "";
  }
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop_mid_body = false;  // announce the full length, send half the body, then close
  // Without a length, send the body again and again (after `pause` each time) until the client
  // goes away: an endless or trickling page.
  bool endless = false;
  std::chrono::milliseconds pause{0};
};

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt)
      : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a TLS write to a client that went away must not end the test
    // The context is complete before the accepting thread starts; from then on a non-null tls_ is
    // what makes each connection begin with a handshake.
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, tls->cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, tls->key_file.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0 here, which lets the kernel pick a free one, so servers of parallel tests
    // do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    // Reads back the port that the kernel chose; it arrives in network byte order.
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // Started last because the thread uses the listening socket and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    // Set before the socket is shut down, so that the accept loop and any endless answer see it
    // and come to an end.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Joined before the workers, since this thread is the one that adds to their list.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  // The threads hold a pointer to this object, so it must stay where it was built.
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return url_for("127.0.0.1"); }
  // The stand-in's address under another host name (reached through a host redirect).
  std::string url_for(std::string_view host) const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // A TOVIK_TEST_HOST_REDIRECT entry that sends `host` here.
  std::string redirect_entry(std::string_view host) const { return std::string(host) + "=" + endpoint(); }

  // Returns a copy made under the lock, so a test can inspect it while other connections are still
  // being recorded.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const { return requests().size(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      // Shutting the listener down makes accept fail, which is how the destructor gets a waiting
      // thread out of this loop.
      if (client < 0) break;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  static std::string lower(std::string text) {
    // The unsigned parameter matters: tolower is undefined for the negative values a plain char
    // may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  // One accepted connection, plain or TLS.
  struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;

    // Both branches return the byte count when positive and zero or less on end of stream or
    // error, so callers need one test for plain and TLS.
    long read(char* buffer, std::size_t size) const {
      if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
      return ::recv(fd, buffer, size, 0);
    }
    // One send may take only part of the data, so this goes on from the last byte accepted. False
    // means the connection failed, which also ends an endless answer.
    bool write_all(std::string_view data) const {
      for (std::size_t sent = 0; sent < data.size();) {
        const long n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                           : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  void serve(int client) {
    Peer peer{client, nullptr};
    if (tls_ != nullptr) {
      peer.ssl = SSL_new(tls_);
      SSL_set_fd(peer.ssl, client);
      // A client that rejects the certificate ends here, so its connection leaves no recorded
      // request.
      if (SSL_accept(peer.ssl) <= 0) return finish(peer);
    }
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    // The head may come in several pieces. Searching all the data after each read also finds a
    // blank line split between two reads.
    while (head_end == std::string::npos) {
      const auto n = peer.read(buffer, sizeof buffer);
      if (n <= 0) return finish(peer);
      data.append(buffer, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    RecordedRequest request;
    const auto first_line_end = data.find("\r\n");
    const std::string first_line = data.substr(0, first_line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    const auto s1 = first_line.find(' ');
    const auto s2 = first_line.find(' ', s1 + 1);
    request.method = first_line.substr(0, s1);
    request.target = first_line.substr(s1 + 1, s2 - s1 - 1);
    std::size_t content_length = 0;
    // head_end is the line break that closes the last header, so every header line has an end to
    // find. With no headers, pos starts past head_end and the loop is skipped.
    for (std::size_t pos = first_line_end + 2; pos < head_end;) {
      const auto eol = data.find("\r\n", pos);
      const std::string line = data.substr(pos, eol - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        const std::string name = lower(line.substr(0, colon));
        if (name == "content-length") content_length = std::stoul(value);
        request.headers.emplace_back(name, value);
      }
      pos = eol + 2;
    }
    // The read that completed the head may already have brought some of the body; the loop below
    // fetches what is still owed. If the client closes early, the short body is recorded as it is.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      const auto n = peer.read(buffer, sizeof buffer);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler runs, so a handler can count the current request and a client
      // holding its answer can rely on finding it here.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const ScriptedResponse response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.endless) {
      // With no length announced, only the closing of the connection marks the end of the body.
      out += "Connection: close\r\n\r\n";
      if (peer.write_all(out))
        while (!stopping_ && peer.write_all(response.body)) std::this_thread::sleep_for(response.pause);
      return finish(peer);
    }
    // The length is that of the whole body even when half is sent: a 10-byte body announces 10 and
    // delivers 5, so the client sees a truncated answer.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.drop_mid_body ? response.body.substr(0, response.body.size() / 2) : response.body;
    peer.write_all(out);
    finish(peer);
  }

  // TLS says goodbye while the socket is still open, then the descriptor is closed here, because
  // SSL_free does not close one given through SSL_set_fd.
  static void finish(Peer& peer) {
    if (peer.ssl != nullptr) {
      SSL_shutdown(peer.ssl);
      SSL_free(peer.ssl);
    }
    ::shutdown(peer.fd, SHUT_WR);
    ::close(peer.fd);
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tovik::testing
