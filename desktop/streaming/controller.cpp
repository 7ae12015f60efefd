/*
 * Runs a periodic loop on its own thread that reads the room's statistics, lets AdaptState settle
 * the ceiling and hands it to the room. Each tick first updates what the encoder and the path
 * allow, then steps on the reported limitation, so the step works with current limits. The
 * controller takes no lock and must stay on one thread, as the loop here keeps it.
 */
#include "desktop/streaming/controller.hpp"

#include <thread>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "desktop/core/log.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app::streaming";
constexpr std::uint64_t reapply_every = 12;

}  // namespace

BitrateController::BitrateController(std::shared_ptr<MediaRoom> room, EventSink emit, BitrateLimits limits)
    : room_(std::move(room)), emit_(std::move(emit)), limits_(limits), state_(limits.ceiling, limits.software_cap) {}

BitrateController::~BitrateController() {
  if (changes_ != 0) {
    log_info(target, fmt::format("[ADAPT] controller stopped: {} step(s), final ceiling {}Mbps", changes_,
                                 mbps(state_.current())));
  }
}

void BitrateController::watch_encoder(const OutboundRtpStats& entry) {
  const std::string& name = entry.encoder_implementation;
  if (name.empty() || name == last_encoder_) return;
  const bool software = is_software_encoder(name);
  log_info(target, fmt::format("[ADAPT] encoder implementation: \"{}\" ({})", name, software ? "software" : "hardware"));
  emit_("streaming-encoder", boost::json::object{{"implementation", name}, {"software", software}});
  if (auto lowered = state_.set_software(software)) pending_ = lowered;
  last_encoder_ = name;
}

void BitrateController::watch_path() {
  auto report = room_->publisher_stats();
  // Without a report, the last known path and cap stay in force.
  if (!report) return;
  const std::optional<std::string> protocol = selected_relay_protocol(*report);
  const bool relayed = protocol.has_value();
  if (last_relayed_ != relayed) {
    if (relayed) {
      log_warn(target, fmt::format("[ADAPT] publisher path is TURN-relayed ({})", *protocol));
    } else {
      log_info(target, "[ADAPT] publisher path is direct");
    }
    emit_("streaming-relayed", boost::json::object{{"protocol", protocol.value_or("")}, {"relayed", relayed}});
    last_relayed_ = relayed;
  }
  // A udp relay gets no cap, though set_relay still stops raises on it.
  const bool capped = protocol == "tcp" || protocol == "tls";
  if (auto lowered = state_.set_relay(relayed, capped ? std::optional(limits_.relay_cap) : std::nullopt)) {
    pending_ = lowered;
  }
}

void BitrateController::tick() {
  ++ticks_;
  auto report = room_->track_stats();
  if (!report) return;
  const OutboundRtpStats* entry = main_outbound(*report);
  if (entry == nullptr) return;
  pending_.reset();
  watch_encoder(*entry);
  watch_path();
  const std::string reason = entry->quality_limitation_reason;
  if (auto stepped = state_.step(reason)) pending_ = stepped;

  // When set, pending_ equals state_.current(); what it adds is that this tick moved the value,
  // which is then counted and logged. A value is due until one has been applied, when it differs,
  // and on every 12th tick while below the maximum, even if unchanged.
  const std::uint64_t wanted = pending_.value_or(state_.current());
  const bool due = !applied_ || *applied_ != wanted ||
                   (ticks_ % reapply_every == 0 && wanted < state_.maximum());
  if (!due) return;
  if (!room_->set_max_bitrate(wanted)) {
    // Forgetting the applied value makes the next tick that gets statistics try again.
    applied_.reset();
    return;
  }
  applied_ = wanted;
  if (pending_) {
    ++changes_;
    log_info(target, fmt::format("[ADAPT] bitrate ceiling -> {}Mbps ({}, step {})", mbps(wanted), reason, changes_));
  }
}

void spawn_adaptive_bitrate_controller(std::shared_ptr<MediaRoom> room, EventSink emit, StopFlag stop,
                                       BitrateLimits limits, std::chrono::milliseconds period) {
  std::thread([room = std::move(room), emit = std::move(emit), stop = std::move(stop), limits, period] {
    BitrateController controller(room, emit, limits);
    while (true) {
      std::this_thread::sleep_for(period);
      // Checked only after the sleep, so stopping can take a whole period, during which the
      // captured pointer keeps the room alive.
      if (stop->load()) return;
      controller.tick();
    }
  }).detach();
}

}  // namespace tovik_app
