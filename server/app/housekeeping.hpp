#pragma once

// The periodic background job. Start-up runs one pass at once and then one every housekeeping period
// (AppState::timings, 15 seconds when shipped; missed ticks run back to back until the schedule is
// caught up). Every pass, in order: drops stale external
// sign-in hand-offs, ends direct calls that rang unanswered, reminds interested users of events about
// to start and moves events to their automatic statuses; every 20th pass recomputes the subscriptions
// of every online user; every 4th pass removes voice and stream presence of users who went away and
// deletes expired two-factor tickets; the first pass and every 240th (hourly) removes the files of
// the uploads folder that nothing names (db/orphaned_files.hpp): at the first, every one written
// before the start, later only those older than the orphan grace as well, and the same for the
// objects of object storage when it is configured; every pass ends by
// sweeping three rate limiters.
//
//   auto housekeeping = housekeeping::Housekeeping::for_app(state);
//   housekeeping->run_pass();   // from the scheduler, one call per tick, never two at once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/timings.hpp"
#include "server/db/pool.hpp"
#include "server/voice/leave.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik {
struct AppState;
class Storage;
}

namespace tovik::housekeeping {

using SteadyTime = Clock::SteadyTime;

struct DmCall {
  std::string dm_channel_id;
  std::string caller_id;
  std::string callee_id;
  SteadyTime started_at;
  bool accepted = false;
};

// What a pass needs of the rest of the server: the broker, the sign-in maps, the rate limiters and
// the visibility-filtered sends (the voice sweep's among them). for_app() connects them to AppState.
class Services : public voice::SweepServices {
 public:

  // Removes finished sign-ins at least `results_age` old and started ones at least `pending_age`.
  virtual void drop_sign_ins(std::chrono::seconds results_age, std::chrono::seconds pending_age,
                             SteadyTime now) = 0;

  virtual std::vector<DmCall> dm_calls() = 0;
  // Removes the conversation's call only while it is still the unaccepted one `call` saw (same
  // caller, callee and start); true when it removed one.
  virtual bool remove_unaccepted_dm_call(const DmCall& call) = 0;

  virtual void send_to_user(const std::string& user_id, const model::WsServerMessage& message) = 0;
  // Reminders and automatic status changes of scheduled events as of `now` (events/sweep.hpp).
  virtual void sweep_scheduled_events(Timestamp now) = 0;

  virtual std::vector<std::string> online_user_ids() = 0;
  virtual std::expected<void, std::string> reconcile_user_subscriptions(const std::string& user_id) = 0;
  virtual void unsubscribe_all_for_user(const std::string& user_id) = 0;

  virtual void sweep_rate_limits() = 0;
};

// The services of the running server, over its shared state.
std::shared_ptr<Services> app_services(std::shared_ptr<const AppState> state);

class Housekeeping {
 public:
  // A pass reads the time from `clock` and the ringing limit, reconnection and orphan graces from
  // `timings`; the start is the moment of construction. Without `uploads_dir` no files are swept,
  // without `storage` no objects.
  Housekeeping(std::shared_ptr<db::Pool> pool, std::shared_ptr<Services> services, Clock clock = {},
               Timings timings = {}, std::string uploads_dir = {}, std::shared_ptr<const Storage> storage = {});

  // Housekeeping over the server's shared state, with its clock and timings.
  static std::shared_ptr<Housekeeping> for_app(std::shared_ptr<const AppState> state);

  // One tick: raises the tick counters, then runs the pass. Never fails.
  void run_pass();

 private:
  void drop_stale_sign_ins();
  void end_stale_ringing_calls();
  void reconcile_online_users();
  void sweep_voice_presence();
  void remove_orphaned_files();
  void remove_orphaned_objects(Timestamp cutoff);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<Services> services_;
  Clock clock_;
  Timings timings_;
  std::uint32_t subscription_ticks_ = 0;
  std::uint32_t voice_ticks_ = 0;
  std::string uploads_dir_;
  std::shared_ptr<const Storage> storage_;
  Timestamp started_at_;
  std::uint32_t file_ticks_ = 0;
  bool swept_files_ = false;
};

}  // namespace tovik::housekeeping
