#pragma once

// The host's screen share: one StreamingSession (desktop/streaming/session.hpp) built at start
// with the media connector of this build and a sink that hands events to every window.
//
//   host.streaming = make_streaming_session(host);
//
// A test build started with TOVIK_TEST_MEDIA_ROOM=fake publishes into the scripted room
// (desktop/streaming/fake_room.hpp) instead of a media server.

#include <memory>

#include "desktop/streaming/session.hpp"

namespace tovik_app {

struct Host;

std::unique_ptr<StreamingSession> make_streaming_session(Host& host);

}  // namespace tovik_app
