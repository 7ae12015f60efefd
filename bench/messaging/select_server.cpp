// The ceiling for the history page through HTTP: a minimal Beast server that answers
// GET /<channel_id> with the channel's newest 50 messages, read by one indexed SELECT through
// SQLite's C API on the server's own database file and written as a JSON array of their columns.
// Nothing else: no caller check, no access check, no authors, replies or details. One I/O context run
// by one thread per core, each thread with its own read-only connection and prepared statement.
//
//   bench_messaging_select_server PORT DATABASE_FILE
#include "bench/common/bare_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr int kPage = 50;

// One connection and statement per thread, opened at its first request.
struct Reader {
  sqlite3* handle = nullptr;
  sqlite3_stmt* select = nullptr;
  ~Reader() {
    sqlite3_finalize(select);
    sqlite3_close_v2(handle);
  }
};

std::string database_path;

Reader& reader() {
  thread_local Reader instance;
  if (!instance.handle) {
    sqlite3_open_v2(database_path.c_str(), &instance.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(instance.handle, 5000);
    sqlite3_prepare_v3(instance.handle,
                       "SELECT id, channel_id, author_id, content, nonce, sequence, created_at FROM messages "
                       "WHERE channel_id = ? ORDER BY sequence DESC LIMIT ?",
                       -1, SQLITE_PREPARE_PERSISTENT, &instance.select, nullptr);
  }
  return instance;
}

void append_string(std::string& out, const unsigned char* text) {
  out.push_back('"');
  for (const unsigned char* c = text; c && *c; ++c) {
    if (*c == '"' || *c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*c));
    } else if (*c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", *c);
      out.append(escaped);
    } else {
      out.push_back(static_cast<char>(*c));
    }
  }
  out.push_back('"');
}

// The page as [{"id":..,"channel_id":..,...}, ...], newest first; false when the read failed.
bool read_page(std::string_view channel, std::string& out) {
  Reader& r = reader();
  if (!r.select) return false;
  sqlite3_bind_text(r.select, 1, channel.data(), static_cast<int>(channel.size()), SQLITE_STATIC);
  sqlite3_bind_int(r.select, 2, kPage);
  static constexpr const char* names[] = {"id", "channel_id", "author_id", "content", "nonce", "sequence", "created_at"};
  out = "[";
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(r.select)) == SQLITE_ROW) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    for (int column = 0; column < 7; ++column) {
      if (column > 0) out.push_back(',');
      out.append("\"").append(names[column]).append("\":");
      if (column == 5) {
        out.append(std::to_string(sqlite3_column_int64(r.select, column)));
      } else {
        append_string(out, sqlite3_column_text(r.select, column));
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  sqlite3_reset(r.select);
  sqlite3_clear_bindings(r.select);
  return rc == SQLITE_DONE;
}

asio::awaitable<bool> answer(tcp::socket& socket, const tovik::bench::BareRequest& request) {
  std::string_view target = request.target();
  target.remove_prefix(std::min<std::size_t>(1, target.size()));
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json");
  if (!read_page(target, response.body())) {
    response.result(http::status::internal_server_error);
    response.body() = "select failed";
  }
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return co_await tovik::bench::write_answer(socket, response);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT DATABASE_FILE\n", argv[0]);
    return 2;
  }
  database_path = argv[2];
  return tovik::bench::run_bare_http_server(static_cast<unsigned short>(std::atoi(argv[1])), "select server",
                                            answer);
}
