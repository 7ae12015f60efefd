/*
 * Derives a starting ceiling from frame size and rate, then moves it as limitations are reported.
 * AdaptState holds all the changing state: its setters alter what limit() allows and pull the
 * current value down at once, while step() counts consecutive reasons before it cuts or raises.
 * Between calls the current value never exceeds limit(). The other functions only compute from
 * their arguments.
 */
#include "desktop/streaming/bitrate.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

namespace tovik_app {
namespace {

// Bitrates for one frame size, low up to 30 frames a second and high from 60. Rows must stand in
// strictly rising pixel order, since the lookup scans upward and divides by the gap between
// neighbours.
struct Row {
  std::uint64_t pixels;
  double low, high;
};

constexpr std::array<Row, 4> software_rows{{
    {921'600, 3'500'000, 5'500'000},
    {2'073'600, 7'500'000, 12'000'000},
    {3'686'400, 12'000'000, 18'000'000},
    {8'294'400, 24'000'000, 35'000'000},
}};
constexpr std::array<Row, 4> hardware_rows{{
    {921'600, 5'000'000, 8'000'000},
    {2'073'600, 10'000'000, 16'000'000},
    {3'686'400, 18'000'000, 28'000'000},
    {8'294'400, 30'000'000, 45'000'000},
}};

constexpr std::uint64_t cpu_floor = 6'000'000;
constexpr std::uint32_t max_probe_threshold = 48;
constexpr std::uint32_t base_probe_threshold = 6;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Software 1600x900 has 1,440,000 pixels, 0.45 of the way from the first row to the second, giving
// 5.3 and 8.425 Mbps; 45 frames a second lands midway, at about 6.86 Mbps. Sizes beyond the table
// take its nearest end row.
std::uint64_t compute_max_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool hardware) {
  const auto& rows = hardware ? hardware_rows : software_rows;
  const std::uint64_t p = static_cast<std::uint64_t>(width) * height;
  double low = 0, high = 0;
  if (p <= rows.front().pixels) {
    low = rows.front().low, high = rows.front().high;
  } else if (p >= rows.back().pixels) {
    low = rows.back().low, high = rows.back().high;
  } else {
    std::size_t i = 1;
    while (rows[i].pixels < p) ++i;
    const Row& r0 = rows[i - 1];
    const Row& r1 = rows[i];
    const double f = static_cast<double>(p - r0.pixels) / static_cast<double>(r1.pixels - r0.pixels);
    low = r0.low + (r1.low - r0.low) * f;
    high = r0.high + (r1.high - r0.high) * f;
  }
  const double clamped = std::clamp<std::uint32_t>(fps, 15, 60);
  const double t = std::clamp((clamped - 30.0) / 30.0, 0.0, 1.0);
  return static_cast<std::uint64_t>(low + t * (high - low));
}

// 18,500,000 becomes 12,950,000 and then 5,180,000, which is within the bounds; 10,000,000 comes
// to 2,800,000 and is raised to 4,000,000.
std::uint64_t relay_cap(std::uint64_t total) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(total * 7 / 10 * 2 / 5, 4'000'000), 6'000'000);
}

bool is_software_encoder(std::string_view implementation) {
  const std::string name = lower(implementation);
  return name.find("openh264") != std::string::npos || name.find("libvpx") != std::string::npos ||
         name.find("libaom") != std::string::npos;
}

// Follows ids from a transport's selected pair to that pair's local candidate. A broken link gives
// nullopt, the same answer as a direct path.
std::optional<std::string> selected_relay_protocol(const StatsReport& report) {
  std::vector<std::string_view> pair_ids;
  for (const auto& transport : report.transports) {
    if (!transport.selected_candidate_pair_id.empty()) pair_ids.push_back(transport.selected_candidate_pair_id);
  }
  std::vector<std::string_view> local_ids;
  for (const auto& pair : report.candidate_pairs) {
    if (std::find(pair_ids.begin(), pair_ids.end(), pair.id) != pair_ids.end()) {
      local_ids.push_back(pair.local_candidate_id);
    }
  }
  for (const auto& candidate : report.local_candidates) {
    if (std::find(local_ids.begin(), local_ids.end(), candidate.id) == local_ids.end()) continue;
    if (candidate.candidate_type != "relay") continue;
    const std::string protocol = lower(candidate.relay_protocol);
    return protocol == "tcp" || protocol == "tls" ? protocol : "udp";
  }
  return std::nullopt;
}

const OutboundRtpStats* main_outbound(const StatsReport& report) {
  const OutboundRtpStats* best = nullptr;
  for (const auto& entry : report.outbound_rtp) {
    if (best == nullptr) {
      best = &entry;
      continue;
    }
    const auto area = static_cast<std::uint64_t>(entry.frame_width) * entry.frame_height;
    const auto best_area = static_cast<std::uint64_t>(best->frame_width) * best->frame_height;
    if (area > best_area || (area == best_area && entry.target_bitrate > best->target_bitrate)) best = &entry;
  }
  return best;
}

std::uint64_t AdaptState::limit() const {
  const std::uint64_t cap = software_ ? std::min(maximum_, software_cap_) : maximum_;
  return relay_cap_ ? std::min(cap, *relay_cap_) : cap;
}

// Only ever lowers. When a cap is lifted the current value stays put, and step() climbs back by
// probing.
std::optional<std::uint64_t> AdaptState::clamp_to_limit() {
  const std::uint64_t l = limit();
  if (l >= current_) return std::nullopt;
  current_ = l;
  return l;
}

std::optional<std::uint64_t> AdaptState::set_software(bool software) {
  if (software == software_) return std::nullopt;
  software_ = software;
  return clamp_to_limit();
}

std::optional<std::uint64_t> AdaptState::set_relay(bool relayed, std::optional<std::uint64_t> cap) {
  // Stored before the early return, because a relay without a cap must still stop step() from
  // raising.
  relayed_ = relayed;
  if (cap == relay_cap_) return std::nullopt;
  relay_cap_ = cap;
  return clamp_to_limit();
}

// Reached when a limitation shows up before the healthy run after a raise is complete. The
// threshold goes 6, 12, 24, 48 and stays there.
void AdaptState::end_probe_early() {
  if (!probing_) return;
  probing_ = false;
  probe_threshold_ = std::min(probe_threshold_ * 2, max_probe_threshold);
}

std::optional<std::uint64_t> AdaptState::step(std::string_view reason) {
  if (reason == "cpu") {
    healthy_count_ = 0;
    bandwidth_count_ = 0;
    end_probe_early();
    // The first tick in a row only counts, the second cuts. With a limit of 16 Mbps and a software
    // cap of 4, the value goes straight to 6.
    if (++cpu_count_ == 1) return std::nullopt;
    cpu_count_ = 0;
    const std::uint64_t value = std::max(std::min(limit(), cpu_floor), software_cap_);
    if (value >= current_) return std::nullopt;
    current_ = value;
    return value;
  }
  if (reason == "bandwidth") {
    cpu_count_ = 0;
    healthy_count_ = 0;
    end_probe_early();
    if (++bandwidth_count_ == 1) return std::nullopt;
    const std::uint64_t floor = std::min(limit(), cpu_floor);
    if (current_ <= floor) return std::nullopt;
    bandwidth_count_ = 0;
    // 16 Mbps falls to 13.6, while 7 stops at the floor of 6 rather than 5.95. When the limit is
    // below 6 Mbps it is itself the floor, so the check above has already returned.
    const std::uint64_t value = std::max(static_cast<std::uint64_t>(static_cast<double>(current_) * 0.85), floor);
    if (value >= current_) return std::nullopt;
    current_ = value;
    return value;
  }
  if (reason == "none") {
    bandwidth_count_ = 0;
    cpu_count_ = 0;
    if (++healthy_count_ < probe_threshold_) return std::nullopt;
    healthy_count_ = 0;
    // A full healthy run after a raise means the raise held, so the next wait is back to 6 ticks.
    // This run was still measured against the longer threshold.
    if (probing_) {
      probing_ = false;
      probe_threshold_ = base_probe_threshold;
    }
    if (relayed_) return std::nullopt;
    const std::uint64_t l = limit();
    if (current_ >= l) return std::nullopt;
    const std::uint64_t value = std::min(l, static_cast<std::uint64_t>(static_cast<double>(current_) * 1.1));
    if (value <= current_) return std::nullopt;
    current_ = value;
    probing_ = true;
    return value;
  }
  // An unrecognised reason breaks every run but leaves a probe and its threshold as they were.
  bandwidth_count_ = 0;
  cpu_count_ = 0;
  healthy_count_ = 0;
  return std::nullopt;
}

std::string mbps(std::uint64_t bits_per_second) {
  return fmt::format("{:.1f}", static_cast<double>(bits_per_second) / 1'000'000.0);
}

}  // namespace tovik_app
