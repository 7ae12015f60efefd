/*
 * Keeps a count of running calls per kind and per caller, and admits a new one only while both are
 * below their caps. try_enter raises the two counts and hands out a Turn, whose end comes back
 * through leave to lower them again. One mutex guards all the counts, and nothing waits for a
 * place: a full kind or caller is refused at once.
 */
#include "server/base/outside_calls.hpp"

namespace tovik {
namespace {

std::string_view busy_text(OutsideCall kind) {
  switch (kind) {
    case OutsideCall::link_preview: return "Too many link previews at once; try again shortly";
    case OutsideCall::image_proxy:
    case OutsideCall::image_delivery: return "Too many images at once; try again shortly";
    case OutsideCall::gif_search: return "Too many GIF searches at once; try again shortly";
    case OutsideCall::assistant_relay: return "Too many assistant requests at once; try again shortly";
    case OutsideCall::sign_in: return "Too many sign-ins at once; try again shortly";
  }
  return "Too many requests at once; try again shortly";
}

}  // namespace

std::size_t OutsideCalls::threads_for(const Caps& caps) {
  std::size_t admitted = 0;
  for (const auto& cap : caps) admitted += cap.holds_thread ? cap.total : 0;
  // The default caps that hold a thread add up to 16 + 24 + 8 + 8 + 8 = 64, so the result is 72.
  return admitted + 8;
}

void OutsideCalls::Turn::leave() {
  if (calls_) std::exchange(calls_, nullptr)->leave(kind_, caller_);
}

std::expected<OutsideCalls::Turn, Refusal> OutsideCalls::try_enter(OutsideCall kind, std::string_view caller) {
  const auto index = static_cast<std::size_t>(kind);
  const Cap& cap = caps_[index];
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[index];
  if (counts.total >= cap.total) return std::unexpected(refusal(Refusal::Kind::busy, std::string(busy_text(kind))));
  auto [entry, added] = counts.per_caller.try_emplace(std::string(caller), 0);
  if (entry->second >= cap.per_caller) {
    // Only a per-caller cap of 0 gets here with a count of 0; the entry just added must go again.
    if (entry->second == 0) counts.per_caller.erase(entry);
    return std::unexpected(refusal(Refusal::Kind::busy, std::string(busy_text(kind))));
  }
  ++entry->second;
  ++counts.total;
  // The temporary is moved from while the mutex is held; its emptied calls_ keeps its destructor
  // from locking again.
  return Turn(this, kind, std::string(caller));
}

void OutsideCalls::leave(OutsideCall kind, const std::string& caller) {
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[static_cast<std::size_t>(kind)];
  --counts.total;
  if (auto entry = counts.per_caller.find(caller); entry != counts.per_caller.end() && --entry->second == 0)
    counts.per_caller.erase(entry);
}

std::size_t OutsideCalls::running(OutsideCall kind) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(kind)].total;
}

std::size_t OutsideCalls::running(OutsideCall kind, std::string_view caller) const {
  std::lock_guard lock(mutex_);
  const auto& per_caller = counts_[static_cast<std::size_t>(kind)].per_caller;
  const auto entry = per_caller.find(std::string(caller));
  return entry == per_caller.end() ? 0 : entry->second;
}

}  // namespace tovik
