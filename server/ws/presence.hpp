#pragma once

// Statuses shared between people who come to see each other's presence while connected: a user who
// joins a server learns the presence and activities of everyone he now shares a place with, and the
// members already there learn his, as a connection start would have told them.
//
// Usage (after the membership is written):
//
//   ws::share_statuses_on_join(state, server_id, user_id);
//   ws::announce_offline(state, user_id, co_members);   // his last connection ended, or his account
//
// Only what the presence rules let through travels: users shown offline (disconnected, or appearing
// offline by choice) send nothing and are left out, and so are their activities.

#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/id_list.hpp"

namespace tovik::ws {

// Sends the user the presence of his co-members who are not offline as one "presence_bulk" (the
// client's whole picture, so it goes even when empty) and, when any of them has one, their
// activities as one "activity_bulk". Runs a database read: call it on the blocking pool.
void send_co_member_statuses(const AppState& state, std::string_view user_id);

// Tells the audience the user's presence ("presence_update") and then his activity
// ("activity_update"), unless he is offline.
void announce_status_to(const AppState& state, std::string_view user_id, IdList audience);

// Tells the audience that the user is offline ("presence_update") and has no activity
// ("activity_clear"), in this order.
void announce_offline(const AppState& state, std::string_view user_id, IdList audience);

// Both directions for a new member of a server: the server's connected members (he himself left
// out) get his status, and he gets the statuses of all his co-members.
void share_statuses_on_join(const AppState& state, std::string_view server_id, std::string_view user_id);

}  // namespace tovik::ws
