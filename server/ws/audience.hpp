#pragma once

// The members of one channel or server, kept apart by delivery lane.
//
// Usage:
//
//   Audience audience;
//   audience.insert("alice", lane_of("alice"));     // false when she is there already
//   for (const auto& part : audience.parts()) hand_to_lane(part.lane, part.members);
//
// Each lane's part is an immutable list, replaced whole when that lane's members change, so a
// broadcast shares the parts with the lane workers instead of copying every member's id; a change
// copies only the ids of its own lane.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::ws {

class Audience {
 public:
  struct Part {
    std::size_t lane = 0;
    std::shared_ptr<const std::vector<std::string>> members;  // never empty
  };

  // False when the member was there already.
  bool insert(std::string_view member, std::size_t lane);
  // False when the member was not there.
  bool erase(std::string_view member, std::size_t lane);

  bool empty() const { return parts_.empty(); }
  // The lanes that have members, in lane order.
  const std::vector<Part>& parts() const { return parts_; }
  // Every member, copied.
  std::vector<std::string> members() const;

 private:
  std::vector<Part> parts_;
};

}  // namespace tovik::ws
