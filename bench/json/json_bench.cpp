// Writing a new_message frame and reading a SendMessageRequest, beside Boost.JSON's own serializer and
// parser on the same documents.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"

namespace {

using namespace tovik;
using namespace std::chrono_literals;

// The values are fixed, so every run works on the same document. The edit time, reply, attachments
// and reactions are filled in so that writing them is measured too.
model::Message sample_message() {
  // 2024-03-14 00:00:37.123456789, so the fractional second has nine digits that are not zero.
  const Timestamp sent = Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 3 / 14}} + 37'123'456'789ns;
  model::Message m;
  m.id = "7f1c2e4a-9b3d-4c5e-8f6a-1b2c3d4e5f60";
  m.channel_id = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
  m.author_id = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
  // The inner quotes make the writer take its escaping path.
  m.author_name = "Ann \"the builder\" Example";
  m.author_avatar = "https://cdn.example.org/avatars/5e6f7a8b.png";
  m.content = "U2FsdGVkX1+vupppZksvRf5pq5g5XjFRlipRkwB0K1Y96Qsv2Lm+31cmzaAILwytX/z66ZVWEQM/ccf1g+9m5Ubu1+sit+A9cenD"
              "xxqklaxbm4cMeh2oKhqlHhdaBKOi6XX2XDWpa6+P5o9MQw==";
  m.nonce = "b3f1c9a2d8e7f6a5b4c3d2e1";
  m.sequence = 48213;
  m.created_at = sent;
  m.edited_at = sent + 2min;
  m.reply_to_id = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  // The preview reads its id through the optional set just above, so reply_to_id has to be
  // assigned first.
  m.reply_preview = model::ReplyPreview{*m.reply_to_id, "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9", "Bob",
                                        "cXVvdGVkIHRleHQgb2YgdGhlIGVhcmxpZXIgbWVzc2FnZQ==", "a1b2c3d4e5f6a7b8c9d0e1f2"};
  m.attachments = {{"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "holiday photo.jpg", "image/jpeg", 482133, 1920, 1080, true},
                   {"8c7b6a5f-4e3d-4c2b-9a1f-0e9d8c7b6a5f", "notes.txt", "text/plain", 1204, std::nullopt,
                    std::nullopt, false}};
  const char* emoji[] = {"👍", "❤️", "😂", "🎉", "👀", "🔥", "✅", "🙏", "😮", "🚀"};
  for (int i = 0; i < 10; ++i) {
    // Counts run 1, 2, 3, 1, ... and end at 1 for the tenth emoji, which makes 19 user ids over
    // the ten reactions.
    model::MessageReaction reaction{emoji[i], static_cast<std::uint32_t>(i % 3 + 1), {}};
    for (std::uint32_t k = 0; k < reaction.count; ++k) {
      reaction.users.push_back("user-" + std::to_string(i) + "-" + std::to_string(k) + "-3c4d5e6f7a8b9c0d1e2f");
    }
    m.reactions.push_back(std::move(reaction));
  }
  return m;
}

// Built on the first call and kept for the whole process, so later calls cost only the return of a
// reference.
const model::WsServerMessage& frame() {
  static const model::WsServerMessage message = model::ws_server::NewMessage{sample_message()};
  return message;
}

// The adjacent raw strings join into one JSON object with content, nonce and reply_to_id.
const std::string& send_message_body() {
  static const std::string body =
      R"({"content":"U2FsdGVkX1+vupppZksvRf5pq5g5XjFRlipRkwB0K1Y96Qsv2Lm+31cmzaAILwytX/z66ZVWEQM/ccf1g+9m5Ubu1)"
      R"(+sit+A9cenDxxqklaxbm4cMeh2oKhqlHhdaBKOi6XX2XDWpa6+P5o9MQw==","nonce":"b3f1c9a2d8e7f6a5b4c3d2e1",)"
      R"("reply_to_id":"6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"})";
  return body;
}

void write_frame_tovik(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first rounds the writer appends into
    // memory already held and buffer growth drops out of the result.
    out.clear();
    json::append_json(out, frame());
    benchmark::DoNotOptimize(out.data());
  }
  // The frame is written once more after the loop, outside the timing, to learn its length;
  // iterations times that length gives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json::to_json(frame()).size()));
}
BENCHMARK(write_frame_tovik);

// Each iteration returns a new string, so the gap to write_frame_tovik is the price of allocating
// and growing the buffer.
void write_frame_tovik_fresh_buffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_json(frame()));
}
BENCHMARK(write_frame_tovik_fresh_buffer);

void write_frame_boost_serialize(benchmark::State& state) {
  // The tree is parsed before the loop, so only serializing it is timed.
  const boost::json::value tree = boost::json::parse(json::to_json(frame()));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(tree));
  // Counts the length of the frame as json::to_json writes it, so this rate has the same base as
  // write_frame_tovik.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json::to_json(frame()).size()));
}
BENCHMARK(write_frame_boost_serialize);

void read_send_message_tovik(benchmark::State& state) {
  for (auto _ : state) {
    // Fills the typed request straight from the text, while the Boost run below stops at a generic
    // tree with no step into a struct.
    auto request = json::from_json<model::SendMessageRequest>(send_message_body());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * send_message_body().size()));
}
BENCHMARK(read_send_message_tovik);

void read_send_message_boost_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = boost::json::parse(send_message_body());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * send_message_body().size()));
}
BENCHMARK(read_send_message_boost_parse);

}  // namespace

BENCHMARK_MAIN();
