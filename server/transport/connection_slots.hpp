#pragma once

// The client connections served at once: at most `cap` in all, and at most `per_address` from one
// client address, so that one address cannot hold every slot and leave none for the others. IPv6
// clients count per /64 network (one host's usual allocation), IPv4-mapped peers as their IPv4
// address. A slot is held for as long as its connection lives, and handed on to the gateway
// session an upgrade starts:
//
//   ConnectionSlots slots({.cap = 4096, .per_address = 256});
//   auto slot = slots.take(peer_address);
//   if (!slot) { close it; slot.error() says whether the cap or the address's share refused it }
//   serve(std::move(*slot), ...);   // the slot goes back when the last holder ends
//
// Behind a trusted reverse proxy every connection comes from the proxy's address: the accepted
// connections then have no share (`per_address` 0), and a second ConnectionSlots without a cap
// gives each gateway session a share of the client address the proxy forwards (`take` of its text),
// so one person holding many WebSocket sessions cannot take the places of the others.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tovik::transport {

class ConnectionSlots;

// One served connection's place; gives it back when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), address_(other.address_) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      give_back();
      slots_ = std::exchange(other.slots_, nullptr);
      address_ = other.address_;
    }
    return *this;
  }
  ~ConnectionSlot() { give_back(); }

  // What counts as one client address: an IPv4 address or an IPv6 /64 network.
  struct Address {
    bool v6 = false;
    std::uint64_t bits = 0;
    bool operator==(const Address&) const = default;
  };

 private:
  friend class ConnectionSlots;
  ConnectionSlot(ConnectionSlots* slots, Address address) : slots_(slots), address_(address) {}
  void give_back();
  ConnectionSlots* slots_;
  Address address_;
};

class ConnectionSlots {
 public:
  struct Limits {
    std::size_t cap = 10'000;
    std::size_t per_address = 0;  // 0: no share, for a server behind a reverse proxy
  };
  enum class Refused : std::uint8_t { cap, share };

  static ConnectionSlot::Address address_of(const boost::asio::ip::address& peer);

  explicit ConnectionSlots(Limits limits) : limits_(limits) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  std::expected<ConnectionSlot, Refused> take(const boost::asio::ip::address& peer);
  // The same for an address in text form (one that a proxy forwarded); a text that is no address
  // counts with every other such text as one client.
  std::expected<ConnectionSlot, Refused> take(std::string_view address);

  const Limits& limits() const { return limits_; }
  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;

 private:
  friend class ConnectionSlot;
  void give_back(ConnectionSlot::Address address);

  struct AddressHash {
    std::size_t operator()(const ConnectionSlot::Address& address) const {
      return std::hash<std::uint64_t>{}(address.bits) ^ static_cast<std::size_t>(address.v6);
    }
  };

  const Limits limits_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<ConnectionSlot::Address, std::size_t, AddressHash> per_address_;
};

}  // namespace tovik::transport
