/*
 * Counts open connections against a total cap and, when a share is set, against a limit per
 * address. take() checks both under one mutex and returns a ConnectionSlot pointing back here,
 * whose destruction returns the place through give_back(). The ConnectionSlots object must
 * therefore outlive its slots.
 */
#include "server/transport/connection_slots.hpp"

namespace tovik::transport {

// Clearing the pointer first makes a second call, or one on a moved-from slot, do nothing.
void ConnectionSlot::give_back() {
  if (slots_) std::exchange(slots_, nullptr)->give_back(address_);
}

ConnectionSlot::Address ConnectionSlots::address_of(const boost::asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped())
    return address_of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()));
  if (peer.is_v4()) return {false, peer.to_v4().to_uint()};
  const auto bytes = peer.to_v6().to_bytes();
  std::uint64_t network = 0;
  // Packs the first eight bytes, highest first, so hosts that differ only in the lower half get
  // one key.
  for (std::size_t i = 0; i < 8; ++i) network = (network << 8) | bytes[i];
  return {true, network};
}

std::expected<ConnectionSlot, ConnectionSlots::Refused> ConnectionSlots::take(const boost::asio::ip::address& peer) {
  const auto address = address_of(peer);
  std::lock_guard lock(mutex_);
  if (open_ >= limits_.cap) return std::unexpected(Refused::cap);
  if (limits_.per_address > 0) {
    auto [entry, added] = per_address_.try_emplace(address, 0);
    // A new entry starts at 0, below a nonzero share, so a refusal leaves no empty entry behind.
    if (entry->second >= limits_.per_address) return std::unexpected(Refused::share);
    ++entry->second;
  }
  ++open_;
  return ConnectionSlot(this, address);
}

std::expected<ConnectionSlot, ConnectionSlots::Refused> ConnectionSlots::take(std::string_view address) {
  boost::system::error_code invalid;
  const auto parsed = boost::asio::ip::make_address(address, invalid);
  return take(invalid ? boost::asio::ip::address() : parsed);
}

void ConnectionSlots::give_back(ConnectionSlot::Address address) {
  std::lock_guard lock(mutex_);
  --open_;
  if (limits_.per_address == 0) return;
  // Erasing at zero keeps only addresses that hold slots now.
  if (auto entry = per_address_.find(address); entry != per_address_.end() && --entry->second == 0)
    per_address_.erase(entry);
}

std::size_t ConnectionSlots::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionSlots::open_from(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  const auto entry = per_address_.find(address_of(peer));
  return entry == per_address_.end() ? 0 : entry->second;
}

}  // namespace tovik::transport
