#pragma once

// Stream presence: that a user shares a screen or window in the server voice channel he is in, so
// that the members who may view the channel can show it and offer to watch it. One row of
// stream_states per sharer; the stream itself travels through the media server.
//
//   POST   /stream-presence  {"channel_id", "source_title"?, "source_app"?, "share_mode"?}  -> 204
//   DELETE /stream-presence                                                                -> 204
//
// The routes check and answer; storing, withdrawing and the announcements to the members who may
// view the channel are server/voice/streams.hpp. The three descriptive texts are kept as sent, cut
// at 256 characters, null when absent.

#include <cstddef>
#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::stream_presence {

inline constexpr std::size_t source_text_max_chars = 256;

// POST /stream-presence. Checks in order: 500 "Database error" when the channel lookup fails; 403
// "Not authorized for this channel" unless the id names a voice channel of one of the caller's
// servers; the channel permission check's own answer without VIEW_CHANNEL; 500 "Database error" or
// 403 "Join the voice channel before sharing" unless the caller is in that voice channel; 500
// "Database error" when the write fails. A repeated announcement in the same channel keeps its
// start time; one in another channel starts anew.
http::Response create(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /stream-presence: always 204 once the caller is known.
http::Response remove(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::stream_presence
