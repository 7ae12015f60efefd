#pragma once

// The bitrate ceiling of a screen share and the adaptive controller's decisions.
//
//   std::uint64_t ceiling = compute_max_bitrate(1920, 1080, 60, /*hardware=*/true);   // 16,000,000
//   std::uint64_t cap = relay_cap(ceiling + low_layer_bitrate);
//   AdaptState state(ceiling, software_cap);
//   if (auto lower = state.step("bandwidth")) apply(*lower);
//
// The ceiling comes from a table by pixel count (interpolated between rows) and frame rate (30
// and below: the low column, 60 and above: the high one). The controller lowers it on CPU or
// bandwidth limitation and raises it by 10 % after a run of healthy ticks that doubles after
// every raise that did not hold (6 to 48 ticks); it never raises while the path is relayed, and
// a relay over TCP or TLS caps it at the relay cap. All bitrates are bits per second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

inline constexpr std::uint64_t low_layer_bitrate = 2'500'000;
inline constexpr double low_layer_fps = 15;

std::uint64_t compute_max_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool hardware);

// min(max(⌊⌊total × 7 / 10⌋ × 2 / 5⌋, 4,000,000), 6,000,000).
std::uint64_t relay_cap(std::uint64_t total);

// "openh264", "libvpx" or "libaom" in the name, in any case.
bool is_software_encoder(std::string_view implementation);

// The selected path's relay protocol ("udp", "tcp", "tls"; an unknown one counts as "udp"), or
// nullopt when the path is not relayed.
std::optional<std::string> selected_relay_protocol(const StatsReport& report);

// The outbound entry describing the main layer: the largest frame area, then the larger target
// bitrate, the first on a full tie; nullptr when there is none.
const OutboundRtpStats* main_outbound(const StatsReport& report);

class AdaptState {
 public:
  AdaptState(std::uint64_t ceiling, std::uint64_t software_cap)
      : current_(ceiling), maximum_(ceiling), software_cap_(software_cap) {}

  // The new ceiling this tick's quality-limitation reason asks for, if any.
  std::optional<std::uint64_t> step(std::string_view reason);
  // The encoder's kind or the relay cap changed: lowers current to the new limit when above it
  // (the new value, or nullopt when nothing changed).
  std::optional<std::uint64_t> set_software(bool software);
  std::optional<std::uint64_t> set_relay(bool relayed, std::optional<std::uint64_t> cap);

  std::uint64_t current() const { return current_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t limit() const;
  std::uint32_t probe_threshold() const { return probe_threshold_; }

 private:
  std::optional<std::uint64_t> clamp_to_limit();
  void end_probe_early();

  std::optional<std::uint64_t> relay_cap_;
  std::uint64_t current_;
  std::uint64_t maximum_;
  std::uint64_t software_cap_;
  std::uint32_t bandwidth_count_ = 0;
  std::uint32_t cpu_count_ = 0;
  std::uint32_t healthy_count_ = 0;
  std::uint32_t probe_threshold_ = 6;
  bool software_ = false;
  bool relayed_ = false;
  bool probing_ = false;
};

// Mbps with one decimal, as log lines write ceilings: 16000000 -> "16.0".
std::string mbps(std::uint64_t bits_per_second);

}  // namespace tovik_app
