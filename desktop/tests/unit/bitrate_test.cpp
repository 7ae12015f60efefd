/*
 * Checks how the streaming bitrate is chosen and adapted, from pure functions up to the controller
 * that drives a room. The table tests pin the ceilings, the relay caps and the way a stats report
 * is read. The AdaptState tests feed it limitation reasons tick by tick, and the BitrateController
 * tests script a fake room's stats and compare the bitrates it was asked for. The last tests cover
 * the validation of WebRTC field trials and the log line for a malformed value.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/streaming/bitrate.hpp"
#include "desktop/streaming/controller.hpp"
#include "desktop/streaming/fake_room.hpp"
#include "desktop/streaming/field_trials.hpp"
#include "desktop/core/log.hpp"
#include "desktop/tests/support/recorders.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

// Some rows sit on a table point and others between two. 1600x900 has 1,440,000 pixels, 45 % of
// the way from 1280x720 to 1920x1080, and 45 fps is halfway from 30 to 60. 3620x1018 has 3,685,160
// pixels, just under the 3,686,400 of 2560x1440. The ends are held: 640x360 at 10 fps gets as much
// as 1280x720 at 30, and 120 fps gets no more than 60. A frame rate of 0 still yields a ceiling.
TEST(BitrateTable, CeilingsByPixelsAndFrameRate) {
  struct Case {
    std::uint32_t w, h, fps;
    bool hardware;
    std::uint64_t ceiling;
  } cases[] = {
      {1920, 1080, 60, true, 16'000'000}, {1920, 1080, 30, true, 10'000'000}, {1920, 1080, 60, false, 12'000'000},
      {1280, 720, 30, true, 5'000'000},   {640, 360, 10, true, 5'000'000},    {3840, 2160, 60, true, 45'000'000},
      {5120, 2880, 60, false, 35'000'000}, {1600, 900, 45, true, 9'425'000},  {1600, 900, 45, false, 6'862'500},
      {3620, 1018, 60, true, 27'990'773}, {1920, 1080, 120, true, 16'000'000}, {1920, 1080, 0, false, 7'500'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_max_bitrate(c.w, c.h, c.fps, c.hardware), c.ceiling)
        << c.w << "x" << c.h << "@" << c.fps << (c.hardware ? " hw" : " sw");
  }
}

TEST(BitrateTable, RelayCapEncoderKindAndRelayProtocol) {
  // The cap is 28 % of the total, held between 4 and 6 Mbps. 16,000,000 gives 4,480,000 and
  // 18,500,000 gives 5,180,000; 10,000,000 would give 2,800,000 and is lifted to the lower bound,
  // while 28,000,000 would give 7,840,000 and is cut to the upper one.
  for (auto [total, cap] : {std::pair<std::uint64_t, std::uint64_t>{16'000'000, 4'480'000},
                            {18'500'000, 5'180'000},
                            {10'000'000, 4'000'000},
                            {28'000'000, 6'000'000}}) {
    EXPECT_EQ(relay_cap(total), cap) << total;
  }
  // A software encoder is recognised inside a longer name too, as with libvpx in the simulcast
  // adapter's. An empty name, as before an encoder is known, counts as not software.
  for (auto [name, software] : {std::pair<std::string_view, bool>{"OpenH264", true},
                                {"SimulcastEncoderAdapter (libvpx, LIBVPX)", true},
                                {"libaom", true},
                                {"VideoToolbox", false},
                                {"vaapih264enc", false},
                                {"", false}}) {
    EXPECT_EQ(is_software_encoder(name), software) << name;
  }
  // Builds a report with two candidate pairs where the transport has selected the second. P1 leads
  // to a plain host candidate, so a reader that took the first pair instead of following the
  // transport's selection would miss the relay.
  auto path = [](std::string type, std::string protocol) {
    StatsReport report;
    report.transports = {{"T1", "P2"}};
    report.candidate_pairs = {{"P1", "L1"}, {"P2", "L2"}};
    report.local_candidates = {{"L1", "host", ""}, {"L2", type, protocol}};
    return report;
  };
  EXPECT_EQ(selected_relay_protocol(path("relay", "tcp")), "tcp");
  EXPECT_EQ(selected_relay_protocol(path("relay", "TLS")), "tls");
  EXPECT_EQ(selected_relay_protocol(path("relay", "sctp")), "udp") << "an unknown relay protocol counts as udp";
  EXPECT_EQ(selected_relay_protocol(path("srflx", "")), std::nullopt);
  StatsReport unselected = path("relay", "tcp");
  // Now the transport points at P1 and its host candidate. The relay candidate is still listed in
  // the report, but being listed does not make the path relayed.
  unselected.transports[0].selected_candidate_pair_id = "P1";
  EXPECT_EQ(selected_relay_protocol(unselected), std::nullopt);
}

TEST(BitrateTable, MainOutboundEntryIsTheLargestThenTheFastest) {
  StatsReport report;
  // "q" loses on size and "f" on target bitrate. "h" and "x" tie on both, and the earlier entry
  // must win, so that the choice does not depend on chance.
  report.outbound_rtp = {{.rid = "q", .frame_width = 640, .frame_height = 360, .target_bitrate = 2.5e6},
                         {.rid = "f", .frame_width = 1920, .frame_height = 1080, .target_bitrate = 8e6},
                         {.rid = "h", .frame_width = 1920, .frame_height = 1080, .target_bitrate = 9e6},
                         {.rid = "x", .frame_width = 1920, .frame_height = 1080, .target_bitrate = 9e6}};
  EXPECT_EQ(main_outbound(report)->rid, "h");
  EXPECT_EQ(main_outbound(StatsReport{}), nullptr);
}

// Runs reasons through one AdaptState; each row's expected answer per tick.
TEST(AdaptiveController, DecisionsForSequencesOfLimitationReasons) {
  using R = std::optional<std::uint64_t>;
  // An empty answer means that the tick asks for no change. Lowering takes 15 % off, 16,000,000 ×
  // 0.85 = 13,600,000, and needs a second bandwidth tick in a row; raising adds 10 %, 13,600,000 ×
  // 1.1 = 14,960,000, and needs six healthy ticks. Two cpu ticks go straight to the software cap
  // instead of taking off a share.
  struct Case {
    const char* name;
    std::vector<std::string_view> reasons;
    std::vector<R> answers;
    std::uint64_t final_current;
  } cases[] = {
      {"two bandwidth ticks lower by 15 %", {"bandwidth", "bandwidth"}, {{}, 13'600'000}, 13'600'000},
      {"then six healthy ticks raise by 10 %",
       {"bandwidth", "bandwidth", "none", "none", "none", "none", "none", "none"},
       {{}, 13'600'000, {}, {}, {}, {}, {}, 14'960'000},
       14'960'000},
      {"two cpu ticks fall to the software cap", {"cpu", "cpu"}, {{}, 12'000'000}, 12'000'000},
      {"a lone bandwidth tick between healthy ones changes nothing",
       {"none", "none", "none", "bandwidth", "none", "none", "none", "none", "none"},
       {{}, {}, {}, {}, {}, {}, {}, {}, {}},
       16'000'000},
      {"at the maximum a healthy run asks for nothing", {"none", "none", "none", "none", "none", "none"},
       {{}, {}, {}, {}, {}, {}},
       16'000'000},
      {"other reasons reset every count", {"bandwidth", "other", "bandwidth"}, {{}, {}, {}}, 16'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh state at the 16 Mbps maximum with a software cap of 12 Mbps, so
    // no counts carry over from the row before.
    AdaptState state(16'000'000, 12'000'000);
    ASSERT_EQ(c.reasons.size(), c.answers.size());
    for (std::size_t i = 0; i < c.reasons.size(); ++i) EXPECT_EQ(state.step(c.reasons[i]), c.answers[i]) << "tick " << i;
    EXPECT_EQ(state.current(), c.final_current);
  }
}

TEST(AdaptiveController, ARaiseThatDoesNotHoldDoublesTheWaitUpTo48) {
  AdaptState state(16'000'000, 12'000'000);
  state.step("bandwidth");
  state.step("bandwidth");  // 13.6 Mbps
  std::vector<std::uint32_t> thresholds;
  for (int round = 0; round < 5; ++round) {
    // The wait is read from the state, so each round runs just as many healthy ticks as the raise
    // needs: 6, 12, 24, 48 and 48. A round ends lower than it began, since 1.1 × 0.85 = 0.935, so
    // the rate stays below the 16 Mbps maximum, where a healthy run would ask for nothing and
    // there would be no raise to fail.
    for (std::uint32_t i = 0; i < state.probe_threshold(); ++i) state.step("none");  // a raise: probing
    state.step("bandwidth");  // the raise did not hold
    thresholds.push_back(state.probe_threshold());
    state.step("bandwidth");  // and the second bandwidth tick lowers again
  }
  EXPECT_EQ(thresholds, (std::vector<std::uint32_t>{12, 24, 48, 48, 48}));
  // A raise that holds for a full wait brings the threshold back to 6.
  for (std::uint32_t i = 0; i < 48; ++i) state.step("none");
  // The first 48 healthy ticks bring the raise and these 48 prove that it holds, which is what
  // resets the wait.
  for (std::uint32_t i = 0; i < 48; ++i) state.step("none");
  EXPECT_EQ(state.probe_threshold(), 6U);
}

TEST(AdaptiveController, RelayAndSoftwareLimits) {
  // The setters answer like step(): a bitrate when the current one must drop at once, nothing when
  // it can stay. The software cap takes 16 down to 12 Mbps and the relay cap takes that to 4.48.
  // Setting the same cap again changes nothing, and after the cap is lifted the rate stays at 4.48
  // Mbps.
  AdaptState state(16'000'000, 12'000'000);
  EXPECT_EQ(state.set_software(true), 12'000'000);
  EXPECT_EQ(state.set_relay(true, std::nullopt), std::nullopt) << "a UDP relay sets no cap";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(state.step("none"), std::nullopt) << "no raise while relayed";
  EXPECT_EQ(state.set_relay(true, 4'480'000), 4'480'000);
  EXPECT_EQ(state.set_relay(true, 4'480'000), std::nullopt);
  EXPECT_EQ(state.set_relay(false, std::nullopt), std::nullopt) << "lifting a cap never raises by itself";
  EXPECT_EQ(state.current(), 4'480'000U);
}

// A report with one 1080p entry, which is therefore the main one; only the encoder name and the
// limitation reason vary between ticks.
StatsReport outbound(std::string encoder, std::string reason) {
  StatsReport report;
  report.outbound_rtp = {{.frame_width = 1920, .frame_height = 1080, .target_bitrate = 1e7,
                          .encoder_implementation = std::move(encoder), .quality_limitation_reason = std::move(reason)}};
  return report;
}

// The publisher connection's path through a local candidate of that type.
StatsReport path(std::string relay_type, std::string relay_protocol = "") {
  StatsReport report;
  report.transports = {{"T", "P"}};
  report.candidate_pairs = {{"P", "L"}};
  report.local_candidates = {{"L", std::move(relay_type), std::move(relay_protocol)}};
  return report;
}

TEST(AdaptiveController, TicksApplyReportAndRetry) {
  auto connector = std::make_shared<FakeConnector>();
  // connect() hands back the general room type, and the cast gives the test access to bitrates(),
  // the record of what the controller asked for.
  auto room = std::static_pointer_cast<FakeRoom>(*connector->connect("wss://m", "t", {}));
  test::EventLog events;
  connector->script.track_stats = {
      std::unexpected(std::string("not yet")),  // skipped
      outbound("OpenH264", "none"),             // first apply: the ceiling, as it is
      outbound("OpenH264", "none"),             // unchanged: nothing applied
      outbound("VideoToolbox", "bandwidth"),
      outbound("VideoToolbox", "bandwidth"),
  };
  // Four paths serve five ticks, because the first tick has no track stats and stops before it
  // asks for the path. Tick 4 is therefore the first to meet the TCP relay, together with the
  // change of encoder.
  connector->script.publisher_stats = {path("host"), path("host"), path("relay", "tcp"), path("relay", "tls")};
  BitrateController controller(room, events.sink(), {.ceiling = 16'000'000, .software_cap = 12'000'000,
                                                     .relay_cap = 4'480'000});
  controller.tick();
  EXPECT_TRUE(room->bitrates().empty());
  controller.tick();
  // The software encoder lowered the ceiling to the software cap at once.
  EXPECT_EQ(room->bitrates(), (std::vector<std::uint64_t>{12'000'000}));
  controller.tick();
  // The third tick brings the same encoder and path, so the 12 Mbps already applied is not sent
  // again.
  EXPECT_EQ(room->bitrates().size(), 1U);
  controller.tick();  // hardware now, but the TCP relay caps at 4.48 Mbps
  EXPECT_EQ(room->bitrates().back(), 4'480'000U);
  controller.tick();  // TCP to TLS: no event, same cap
  EXPECT_EQ(events.names(), (std::vector<std::string>{"streaming-encoder", "streaming-relayed", "streaming-encoder",
                                                      "streaming-relayed"}));
  const auto all = events.events();
  // Boost.JSON compares objects without regard to the order of their keys, so the order written
  // here does not matter.
  EXPECT_EQ(all[0].payload, (boost::json::object{{"implementation", "OpenH264"}, {"software", true}}));
  // The first path seen is reported even though it is not relayed, so a listener learns the
  // starting state and not just later changes.
  EXPECT_EQ(all[1].payload, (boost::json::object{{"protocol", ""}, {"relayed", false}}));
  EXPECT_EQ(all[3].payload, (boost::json::object{{"protocol", "tcp"}, {"relayed", true}}));

}

TEST(AdaptiveController, AFailedApplyIsRetriedAtTheNextTick) {
  auto connector = std::make_shared<FakeConnector>();
  auto room = std::static_pointer_cast<FakeRoom>(*connector->connect("wss://m", "t", {}));
  connector->script.track_stats = {outbound("vaapih264enc", "none")};
  connector->script.set_bitrate_result = false;  // the track has no sender yet
  test::EventLog events;
  BitrateController controller(room, events.sink(), {.ceiling = 10'000'000, .software_cap = 7'500'000,
                                                     .relay_cap = 4'000'000});
  for (int i = 0; i < 3; ++i) controller.tick();
  connector->script.set_bitrate_result = true;
  for (int i = 0; i < 3; ++i) controller.tick();
  // The fake room records failed requests as well. Ticks 1 to 3 fail, tick 4 succeeds, and ticks 5
  // and 6 add nothing because the rate is applied and already at its maximum.
  EXPECT_EQ(room->bitrates(), std::vector<std::uint64_t>(4, 10'000'000)) << "three failures, one success, then quiet";
  EXPECT_EQ(controller.changes(), 0U) << "applying the unchanged ceiling is not a change";
}

TEST(AdaptiveController, AnUnchangedCeilingBelowTheMaximumIsReappliedOnceAMinute) {
  auto connector = std::make_shared<FakeConnector>();
  auto room = std::static_pointer_cast<FakeRoom>(*connector->connect("wss://m", "t", {}));
  // The software encoder brings the rate to 12 Mbps, below the 16 Mbps maximum, and the reason
  // "other" resets the counts, so no tick lowers or raises it. Every request recorded below is
  // thus the same value sent again.
  connector->script.track_stats = {outbound("OpenH264", "other")};
  test::EventLog events;
  BitrateController controller(room, events.sink(), {.ceiling = 16'000'000, .software_cap = 12'000'000,
                                                     .relay_cap = 4'480'000});
  for (int i = 0; i < 24; ++i) controller.tick();
  EXPECT_EQ(room->bitrates(), (std::vector<std::uint64_t>{12'000'000, 12'000'000, 12'000'000}))
      << "first tick, then ticks 12 and 24";
}

TEST(FieldTrials, OnlyWellFormedValuesAreUsed) {
  // A value is a run of name/group pairs in which each part is non-empty and closed by a slash.
  // "A/B/C/" has a name without a group and "WebRTC-Foo/Enabled" lacks the last slash. One bad
  // part discards the whole value, and an unset variable counts as empty.
  struct Case {
    std::optional<std::string_view> value;
    std::string_view used;
  } cases[] = {
      {"WebRTC-Foo/Enabled/", "WebRTC-Foo/Enabled/"},
      {"A/B/C/D/", "A/B/C/D/"},
      {"WebRTC-Foo/Enabled", ""},
      {"A/B/C/", ""},
      {"A//B/", ""},
      {"/A/B/", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_field_trials(c.value), c.used) << c.value.value_or("(unset)");
}

TEST(FieldTrials, AMalformedValueIsLoggedUnderTheMediaEnginesTarget) {
  tovik::test::TempDir dir;
  install_logger(LevelFilter::parse("info"), LogStyle::plain, open_log_file(dir.path()));
  accept_field_trials("A/B/C/");
  // Installing a logger without a file moves logging off this test's file before it is read, and
  // keeps later tests from writing to it.
  install_logger(LevelFilter::parse("info"), LogStyle::plain, UniqueFd{});
  std::ifstream in(dir.path() / "tovik.log");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find(" ERROR libwebrtc: TOVIK_WEBRTC_FIELD_TRIALS is malformed (want \"Trial/Group/.../\") and was "
                      "ignored: A/B/C/"),
            std::string::npos)
      << file;
}

}  // namespace
}  // namespace tovik_app
