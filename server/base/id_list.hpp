#pragma once

// A list of ids kept back to back in one buffer, with where each one ends.
//
// Usage:
//
//   IdList ids;
//   ids.push_back(user_id);           // copies the text; nothing else is allocated per id
//   for (std::string_view id : ids) deliver(id);
//   ids[0];                           // a view into the list, valid while the list is unchanged
//
// A list of 10,000 ids takes two allocations instead of 10,001, so building one per connection
// start and letting it go on another thread costs almost nothing.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

class IdList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const IdList* list, std::size_t index) : list_(list), index_(index) {}

    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      auto was = *this;
      ++index_;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const IdList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  IdList() = default;
  IdList(std::initializer_list<std::string_view> ids) {
    for (const auto id : ids) push_back(id);
  }
  // Any list of texts is a list of ids: callers that gathered strings one by one pass them as they are.
  template <std::ranges::forward_range Ids>
    requires std::convertible_to<std::ranges::range_reference_t<const Ids&>, std::string_view>
  IdList(const Ids& ids) {
    std::size_t text_size = 0;
    for (std::string_view id : ids) text_size += id.size();
    reserve(static_cast<std::size_t>(std::ranges::distance(ids)), text_size);
    for (std::string_view id : ids) push_back(id);
  }

  void reserve(std::size_t count, std::size_t text_size) {
    ends_.reserve(count);
    text_.reserve(text_size);
  }
  void push_back(std::string_view id) {
    text_.append(id);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }

  std::string_view operator[](std::size_t index) const {
    const std::uint32_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(start, ends_[index] - start);
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, ends_.size()}; }

  friend bool operator==(const IdList&, const IdList&) = default;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace tovik
