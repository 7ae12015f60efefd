// History pages of 50 on channels of 10,000 and 1,000,000 messages whose replies, reactions,
// attachments, pins and polls grow with them (seed_channel.sql): the assembled page (the message
// rows, their authors and replied-to messages, and the attachment, reaction, pin and poll lookups)
// and the whole handler (caller check and channel access included), beside a raw indexed SELECT of
// the same 50 rows through the same pool. Each runs at the newest page and at a page in the middle
// of the channel. bench/messaging/run.sh measures the same pages through HTTP.
//
//   bench_messaging --benchmark_min_time=2
//
// The database lives in TOVIK_BENCH_DIR (default: the system temporary folder); seeding the large
// channel takes a few seconds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/auth/checked_tokens.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/middleware.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/db/pool.hpp"
#include "server/db/rows.hpp"
#include "server/db/schema.hpp"
#include "server/http/message.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/messages.hpp"
#include "server/ws/broker.hpp"

namespace {

using namespace tovik;


constexpr std::int64_t kSmall = 10'000;
constexpr std::int64_t kLarge = 1'000'000;
constexpr std::int64_t kPage = 50;

std::string channel_for(std::int64_t size) { return size == kSmall ? "small" : "large"; }

// The channel's row, then its messages and detail rows from the seed shared with the HTTP run
// (seed_channel.sql beside this file): replies, reactions, attachments, pins and polls in proportion
// to the messages, by ten authors.
std::string seed_channel(const std::string& channel, std::int64_t size) {
  std::ifstream file(TOVIK_HISTORY_SEED);
  std::string seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (seed.empty()) std::abort();
  const auto replace_all = [&](std::string_view token, const std::string& value) {
    for (auto at = seed.find(token); at != std::string::npos; at = seed.find(token, at + value.size())) {
      seed.replace(at, token.size(), value);
    }
  };
  replace_all("@CHANNEL@", channel);
  replace_all("@SIZE@", std::to_string(size));
  replace_all("@VIEWER@", "u1");
  return "INSERT INTO channels (id, server_id, name, created_at) VALUES ('" + channel + "', 's', '" + channel +
         "', '2024-01-01T00:00:00+00:00');" + seed;
}

struct Env {
  std::filesystem::path dir;
  AppState state;
  std::string token;

  Env() {
    const char* base = std::getenv("TOVIK_BENCH_DIR");
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("tovik-history-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::Options options;
    options.path = (dir / "bench.db").string();
    options.create_if_missing = true;
    state.db = db::Pool::create(options);
    state.jwt_secret = "bench-secret";
    state.broker = std::make_shared<ws::ConnectionBroker>();
    state.uploads_dir = dir.string();
    // The caller check's caches, as the server holds them.
    state.checked_tokens = std::make_shared<auth::CheckedTokens>();
    state.remembered_users = std::make_shared<auth::RememberedUsers>();
    const std::string scene =
        "BEGIN;"
        "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES "
        "('u1', 'bench', 'x', 'Bench', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) VALUES "
        "('s', 'Bench', 'u1', '', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO memberships (user_id, server_id, position, joined_at) VALUES "
        "('u1', 's', 0, '2024-01-01T00:00:00+00:00');"
        "INSERT INTO channels (id, server_id, name, created_at) VALUES ('sends', 's', 'sends', "
        "'2024-01-01T00:00:00+00:00');" +
        seed_channel("small", kSmall) + seed_channel("large", kLarge) + "COMMIT;";
    if (!db::schema::init_db(*state.db, {}, state.jwt_secret, tovik::now()) || !state.db->execute_batch(scene))
      std::abort();
    token = auth::create_token(state.jwt_secret, "u1", "bench", 0, tovik::now()).value();
  }
  ~Env() {
    state.db.reset();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env instance;
  return instance;
}

// Newest page (deep = 0) or a page from the middle of the channel (deep = 1).
std::optional<std::int64_t> before_for(const benchmark::State& state) {
  if (state.range(1) == 0) return std::nullopt;
  return state.range(0) / 2;
}

// One row of the raw select: id, channel_id, author_id, content, nonce, sequence, created_at.
struct RawRow {
  std::string id, channel_id, author_id, content, nonce;
  std::int64_t sequence = 0;
  std::string created_at;
};

// The fastest honest read of the page's rows: one indexed SELECT of the message columns, each row read
// in place (as the page reads its own) into a vector with room for the page.
void BM_RawIndexedSelect(benchmark::State& state) {
  Env& e = env();
  const std::string channel = channel_for(state.range(0));
  const auto before = before_for(state).value_or(state.range(0) + 1);
  for (auto _ : state) {
    auto conn = e.state.db->acquire();
    auto stmt = conn->query(
        "SELECT id, channel_id, author_id, content, nonce, sequence, created_at FROM messages "
        "WHERE channel_id = ? AND sequence < ? ORDER BY sequence DESC LIMIT ?",
        channel, before, kPage);
    std::vector<RawRow> rows;
    rows.reserve(static_cast<std::size_t>(kPage));
    bool ok = stmt.has_value();
    while (ok) {
      auto more = stmt->step();
      ok = more.has_value();
      if (!ok || !*more) break;
      RawRow& row = rows.emplace_back();
      row.id = stmt->column_text_view(0);
      row.channel_id = stmt->column_text_view(1);
      row.author_id = stmt->column_text_view(2);
      row.content = stmt->column_text_view(3);
      row.nonce = stmt->column_text_view(4);
      row.sequence = stmt->column_int64(5);
      row.created_at = stmt->column_text_view(6);
    }
    if (!ok || rows.size() != static_cast<std::size_t>(kPage)) {
      state.SkipWithError("raw select failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AssembledHistoryPage(benchmark::State& state) {
  Env& e = env();
  const std::string channel = channel_for(state.range(0));
  const auto before = before_for(state);
  for (auto _ : state) {
    auto conn = e.state.db->acquire();
    auto page = messaging::load_history_page(*conn, channel, "u1", before, kPage);
    if (!page || page->size() != static_cast<std::size_t>(kPage)) {
      state.SkipWithError("history page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}

// Where the page's time goes: the message row query alone, then each detail lookup added in turn
// (1 attachments, 2 reactions, 3 pins, 4 polls), on the large channel's newest page.
void BM_PageSteps(benchmark::State& state) {
  Env& e = env();
  const std::string sql = std::string(db::message_row_select) +
                          "WHERE m.channel_id = ? ORDER BY m.sequence DESC LIMIT ?";
  const std::string channel = "large";
  const auto steps = state.range(0);
  for (auto _ : state) {
    auto conn = e.state.db->acquire();
    db::ReadSnapshot snapshot(*conn);
    std::vector<model::Message> page;
    {
      auto stmt = conn->query(sql, channel, kPage);
      while (stmt && stmt->step().value_or(false)) page.push_back(db::message_from_row(*stmt));
    }
    bool ok = page.size() == static_cast<std::size_t>(kPage);
    if (ok && steps >= 1) ok = messaging::load_attachments(*conn, page).has_value();
    if (ok && steps >= 2) ok = messaging::load_reactions(*conn, page).has_value();
    if (ok && steps >= 3) ok = messaging::load_pins(*conn, channel, page).has_value();
    if (ok && steps >= 4) ok = messaging::load_polls(*conn, "u1", page).has_value();
    if (!ok) {
      state.SkipWithError("page step failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}

// A signed-in handler with the caller check the service makes before it, on one pooled connection
// for the whole request as the route table runs it.
http::Response call_signed_in(http::SignedInHandler handler, const AppState& state, http::Request& request) {
  db::SharedConnection shared(*state.db);
  auto caller = auth::authenticate(state, request);
  if (!caller) return http::refusal_response(caller.error());
  return handler(state, *caller, request);
}

void BM_HistoryHandler(benchmark::State& state) {
  Env& e = env();
  const std::string channel = channel_for(state.range(0));
  const auto before = before_for(state);
  for (auto _ : state) {
    http::Request request;
    request.params = {{"channel_id", channel}};
    request.query = before ? "before=" + std::to_string(*before) : "";
    request.headers.add("authorization", "Bearer " + e.token);
    auto response = call_signed_in(&routes::messages::list_messages, e.state, request);
    if (response.status != 200) {
      state.SkipWithError(response.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

// Sending into the small channel: the whole handler (caller check, access checks, insert, broadcast),
// and the storing step alone, each from 1 and 8 threads.
void BM_SendMessageHandler(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    http::Request request;
    request.params = {{"channel_id", "sends"}};
    request.headers.add("authorization", "Bearer " + e.token);
    request.headers.add("content-type", "application/json");
    request.body = R"({"content":"benchmark message with a little text in it","nonce":""})";
    auto response = call_signed_in(&routes::messages::send_message, e.state, request);
    if (response.status != 201) {
      state.SkipWithError(response.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreMessage(benchmark::State& state) {
  Env& e = env();
  const messaging::NewMessage message{"sends", "u1", "benchmark message", "", std::nullopt,
                                                    std::nullopt};
  for (auto _ : state) {
    if (!messaging::store_message(*e.state.db, message, tovik::now())) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (const auto size : {kSmall, kLarge}) {
    for (const auto deep : {0, 1}) bench->Args({size, deep});
  }
  bench->ArgNames({"messages", "deep"});
}

BENCHMARK(BM_RawIndexedSelect)->Apply(sizes);
BENCHMARK(BM_AssembledHistoryPage)->Apply(sizes);
BENCHMARK(BM_HistoryHandler)->Apply(sizes);
BENCHMARK(BM_SendMessageHandler)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StoreMessage)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PageSteps)->DenseRange(0, 4)->ArgName("steps");

}  // namespace

BENCHMARK_MAIN();
