#pragma once

// A map keyed by text that is looked up by std::string_view without building a std::string.
//
//   TextMap<int> counts;
//   counts.insert_or_assign(std::string(name), 1);
//   if (auto found = counts.find(std::string_view(name)); found != counts.end()) ...
//   parts[TextHash{}(key) % part_count];   // the same hash picks a part of a sharded map

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace tovik
