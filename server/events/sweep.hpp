#pragma once

// The time-driven side of scheduled events, run by housekeeping once per pass:
//
//   events::sweep_scheduled_events(state, state.clock.wall());
//
// In order: reminds the interested users of every scheduled event starting within the next ten
// minutes (once per start time: the `reminded` flag, which a new start time clears), cancels
// scheduled events whose start lies more than eight hours back, and completes active events whose
// end time has come. Each change of status is announced as "scheduled_event_updated" to the event's
// audience (events::broadcast_event) with im_interested false. Reminders go only to interested users
// who may still see the event (events::interested_audience); an event is marked reminded only after
// its interested users were read, so a failed read is retried at the next pass. Database failures are
// swallowed: the sweep never fails, and whatever it could not do waits for the next pass.

#include "server/base/app_state.hpp"
#include "shared/time.hpp"

namespace tovik::events {

void sweep_scheduled_events(const AppState& state, Timestamp now);

}  // namespace tovik::events
