/*
 * Each pass runs its steps one after another on the calling thread, and counters decide which of
 * the less frequent steps take their turn. The pass logic reaches the rest of the server through
 * the Services interface, while the database pool, the uploads folder and object storage are
 * handed to it directly. AppServices, further down, implements that interface by forwarding to the
 * broker, sign-in maps and limiters held in AppState. The tick counters and the first-sweep flag
 * are plain members without a lock, so passes must not overlap. Failed steps are logged or left
 * for a later turn, and the pass goes on.
 */
#include "server/app/housekeeping.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "server/base/app_state.hpp"
#include "server/base/log.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/db/orphaned_files.hpp"
#include "server/events/sweep.hpp"
#include "server/http/rate_limit.hpp"
#include "server/voice/diag.hpp"
#include "server/voice/streams.hpp"
#include "server/voice/visibility.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "server/ws/subscriptions.hpp"

namespace tovik::housekeeping {

namespace {

using namespace std::chrono_literals;

constexpr auto kSignInResultAge = 300s;
constexpr auto kSignInPendingAge = 600s;
// Counted in passes, not in time: at a 15-second period, 20 passes are 5 minutes, 4 are one minute
// and 240 are one hour. Changing the period stretches or shrinks all three.
constexpr std::uint32_t kSubscriptionEvery = 20;
constexpr std::uint32_t kVoiceEvery = 4;
constexpr std::uint32_t kFilesEvery = 240;

// Saturates instead of wrapping, so a step that is overdue cannot fall back to zero and lose its
// turn.
void raise(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Takes the step's turn when the counter has reached `every`.
bool due(std::uint32_t& counter, std::uint32_t every) {
  if (counter < every) return false;
  counter = 0;
  return true;
}

}  // namespace

Housekeeping::Housekeeping(std::shared_ptr<db::Pool> pool, std::shared_ptr<Services> services,
                           Clock clock, Timings timings, std::string uploads_dir,
                           std::shared_ptr<const Storage> storage)
    : pool_(std::move(pool)),
      services_(std::move(services)),
      clock_(std::move(clock)),
      timings_(timings),
      uploads_dir_(std::move(uploads_dir)),
      storage_(std::move(storage)),
      started_at_(clock_.wall()) {}

// Both counters go up before they are tested, so the first voice sweep comes on pass 4 and the
// first reconcile on pass 20, where both run. Ages of sign-ins and calls use the monotonic clock,
// which wall clock adjustments do not move; event times, ticket expiry and file times need the
// wall clock.
void Housekeeping::run_pass() {
  raise(subscription_ticks_);
  raise(voice_ticks_);
  drop_stale_sign_ins();
  end_stale_ringing_calls();
  services_->sweep_scheduled_events(clock_.wall());
  if (due(subscription_ticks_, kSubscriptionEvery)) reconcile_online_users();
  if (due(voice_ticks_, kVoiceEvery)) sweep_voice_presence();
  raise(file_ticks_);
  // On the first pass the flag short-circuits the test, so due() does not reset the counter and
  // remove_orphaned_files() does it itself. The sweep therefore runs on pass 1 and next on pass
  // 241, when the counter is back at 240.
  if (!swept_files_ || due(file_ticks_, kFilesEvery)) remove_orphaned_files();
  services_->sweep_rate_limits();
}

void Housekeeping::drop_stale_sign_ins() {
  services_->drop_sign_ins(kSignInResultAge, kSignInPendingAge, clock_.monotonic());
}

// Between the snapshot and the removal a call may be accepted, or ended and rung again in the same
// conversation: only the call the snapshot saw, still unaccepted, is removed, and only the removed
// ones are reported.
void Housekeeping::end_stale_ringing_calls() {
  const SteadyTime now = clock_.monotonic();
  for (const DmCall& call : services_->dm_calls()) {
    // A call that has rung for exactly the limit is kept; it must be past it.
    if (call.accepted || now - call.started_at <= timings_.ringing_limit) continue;
    if (!services_->remove_unaccepted_dm_call(call)) continue;
    const model::WsServerMessage ended{model::ws_server::DmCallEnded{call.dm_channel_id}};
    services_->send_to_user(call.caller_id, ended);
    services_->send_to_user(call.callee_id, ended);
  }
}

void Housekeeping::reconcile_online_users() {
  for (const std::string& user_id : services_->online_user_ids()) {
    auto reconciled = services_->reconcile_user_subscriptions(user_id);
    // After a failure the old subscriptions may no longer match what the user may see, so all of
    // them are dropped rather than kept. The loop then continues with the next user.
    if (reconciled) continue;
    log::error("periodic reconcile failed for user " + user_id + ": " + reconciled.error());
    services_->unsubscribe_all_for_user(user_id);
  }
}

// The result of the delete is discarded: rows that a failed delete leaves behind still match the
// condition on the next turn.
void Housekeeping::sweep_voice_presence() {
  voice::sweep_departed_users(*pool_, *services_, timings_.grace_period);
  (void)pool_->execute("DELETE FROM pending_logins WHERE expires_at < ?",
                       format_stored_timestamp(clock_.wall()));
}

// Files and objects written by this process are judged only once the grace has passed: an upload
// writes its bytes before its row. Whatever was written before the start is judged at once.
void Housekeeping::remove_orphaned_files() {
  // Both are set before any work is done, so a failed sweep is not repeated on the next pass but
  // waits its full 240 passes.
  swept_files_ = true;
  file_ticks_ = 0;
  // The later of the two times wins. With a start at 12:00 and a grace of one hour, for example, a
  // sweep at 12:00 or 12:30 uses 12:00, and one at 14:00 uses 13:00.
  const Timestamp cutoff = std::max(started_at_, clock_.wall() - timings_.orphan_grace);
  // Comes before the folder check so that objects are swept even when no uploads folder is set.
  if (storage_) remove_orphaned_objects(cutoff);
  if (uploads_dir_.empty()) return;
  const auto written_before = std::chrono::file_clock::from_sys(cutoff);
  auto removed = db::remove_orphaned_files(*pool_, uploads_dir_, written_before);
  if (!removed) {
    log::error("orphaned file sweep failed: " + removed.error().message);
  } else if (*removed > 0) {
    log::info("Removed {} orphaned file(s) from the uploads folder", *removed);
  }
}

void Housekeeping::remove_orphaned_objects(Timestamp cutoff) {
  auto removed = db::remove_orphaned_objects(*pool_, *storage_, cutoff);
  if (!removed) {
    log::error("orphaned object sweep failed: " + removed.error().message);
  } else if (*removed > 0) {
    log::info("Removed {} orphaned object(s) from object storage", *removed);
  }
}

// ---- the server's own services ----

namespace {

// Shares ownership of the state, which therefore lives at least as long as these services.
class AppServices final : public Services {
 public:
  explicit AppServices(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  void drop_sign_ins(std::chrono::seconds results_age, std::chrono::seconds pending_age,
                     SteadyTime now) override {
    // remove_older_than drops entries strictly older than its argument; these ages are inclusive.
    constexpr auto tick = std::chrono::steady_clock::duration(1);
    // With one tick taken off, an entry exactly 300 seconds old counts as older than the limit and
    // goes.
    state_->oauth_results->remove_older_than(results_age - tick, now);
    state_->oauth_pending->remove_older_than(pending_age - tick, now);
  }

  // Copies the calls out, so the caller can remove entries and send messages after the registry's
  // iteration has ended.
  std::vector<DmCall> dm_calls() override {
    std::vector<DmCall> calls;
    state_->broker->dm_calls().for_each([&](const auto& dm_channel_id, const ws::DmCallState& call) {
      calls.push_back(DmCall{std::string(dm_channel_id), call.caller_id, call.callee_id,
                             call.started_at, call.accepted});
    });
    return calls;
  }

  bool remove_unaccepted_dm_call(const DmCall& seen) override {
    return state_->broker->dm_calls()
        .remove_if(seen.dm_channel_id,
                   [&](const ws::DmCallState& call) {
                     // The start time tells a call from a later one between the same two users in
                     // the same conversation.
                     return !call.accepted && call.caller_id == seen.caller_id &&
                            call.callee_id == seen.callee_id && call.started_at == seen.started_at;
                   })
        .has_value();
  }

  void send_to_user(const std::string& user_id, const model::WsServerMessage& message) override {
    state_->broker->send_to_user(user_id, message);
  }

  void sweep_scheduled_events(Timestamp now) override { events::sweep_scheduled_events(*state_, now); }

  std::vector<std::string> online_user_ids() override {
    std::vector<std::string> ids;
    for (auto& [user_id, status] : state_->broker->get_online_users()) ids.push_back(std::move(user_id));
    return ids;
  }

  std::expected<void, std::string> reconcile_user_subscriptions(const std::string& user_id) override {
    return ws::reconcile_user_subscriptions(*state_, user_id);
  }

  void unsubscribe_all_for_user(const std::string& user_id) override {
    state_->broker->unsubscribe_all_for_user(user_id);
  }

  // From here to log_voice_diag the overrides come from voice::SweepServices, the part of the
  // interface that the voice sweep is given.
  bool is_connected(const std::string& user_id) override { return state_->broker->is_connected(user_id); }

  bool disconnected_within(const std::string& user_id, std::chrono::milliseconds duration) override {
    return state_->broker->disconnected_within(user_id, duration);
  }

  void broadcast_voice_state_remove(const std::string& user_id, const std::string& channel_id,
                                    const std::string& server_id) override {
    voice::broadcast_voice_state_remove(*state_, user_id, channel_id, server_id);
  }

  void clear_stream_presence(const std::string& user_id) override {
    voice::clear_stream_presence(*state_, user_id);
  }

  void log_voice_diag(std::string_view event, const json::Object& data) override {
    voice::log_voice_diag(state_->clock, event, data);
  }

  void sweep_rate_limits() override {
    state_->auth_limiter->cleanup();
    state_->api_limiter->cleanup();
    state_->login_limiter->cleanup();
  }

 private:
  std::shared_ptr<const AppState> state_;
};

}  // namespace

std::shared_ptr<Services> app_services(std::shared_ptr<const AppState> state) {
  return std::make_shared<AppServices>(std::move(state));
}

std::shared_ptr<Housekeeping> Housekeeping::for_app(std::shared_ptr<const AppState> state) {
  // Everything needed from the state is copied out first, because the state pointer is moved into
  // app_services() below and the order in which arguments are evaluated is not fixed.
  auto pool = state->db;
  Clock clock = state->clock;
  const Timings timings = state->timings;
  std::string uploads_dir = state->uploads_dir;
  std::shared_ptr<const Storage> storage = state->storage;
  return std::make_shared<Housekeeping>(std::move(pool), app_services(std::move(state)), std::move(clock), timings,
                                        std::move(uploads_dir), std::move(storage));
}

}  // namespace tovik::housekeeping
