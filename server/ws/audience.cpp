/*
 * Keeps member ids grouped by lane, in parts sorted by lane, with one part per lane and none
 * empty. A change builds a new list and swaps it in, so whoever still shares the old one sees it
 * unchanged.
 */
#include "server/ws/audience.hpp"

#include <algorithm>

namespace tovik::ws {

bool Audience::insert(std::string_view member, std::size_t lane) {
  // Gives the matching part or the place for a new one: with lanes 1 and 4, lane 3 lands before 4.
  const auto at = std::ranges::lower_bound(parts_, lane, {}, &Part::lane);
  if (at == parts_.end() || at->lane != lane) {
    parts_.insert(at, Part{lane, std::make_shared<const std::vector<std::string>>(1, std::string(member))});
    return true;
  }
  // Duplicates are looked for in this lane only.
  if (std::ranges::find(*at->members, member) != at->members->end()) return false;
  auto grown = std::make_shared<std::vector<std::string>>();
  grown->reserve(at->members->size() + 1);
  grown->insert(grown->end(), at->members->begin(), at->members->end());
  grown->emplace_back(member);
  at->members = std::move(grown);
  return true;
}

bool Audience::erase(std::string_view member, std::size_t lane) {
  const auto at = std::ranges::lower_bound(parts_, lane, {}, &Part::lane);
  if (at == parts_.end() || at->lane != lane) return false;
  const auto found = std::ranges::find(*at->members, member);
  if (found == at->members->end()) return false;
  // The last member takes the part with him, so no empty list remains.
  if (at->members->size() == 1) {
    parts_.erase(at);
    return true;
  }
  auto shrunk = std::make_shared<std::vector<std::string>>();
  shrunk->reserve(at->members->size() - 1);
  for (auto id = at->members->begin(); id != at->members->end(); ++id) {
    if (id != found) shrunk->push_back(*id);
  }
  at->members = std::move(shrunk);
  return true;
}

// Ordered by lane, then by insertion within it.
std::vector<std::string> Audience::members() const {
  std::vector<std::string> all;
  for (const auto& part : parts_) all.insert(all.end(), part.members->begin(), part.members->end());
  return all;
}

}  // namespace tovik::ws
