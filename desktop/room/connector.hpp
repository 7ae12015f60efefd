#pragma once

// The media connector of this build: rooms of the media server, joined over its signalling
// protocol and published through GStreamer's webrtcbin.
//
//   std::shared_ptr<MediaConnector> media = make_media_connector();
//   auto room = media->connect("wss://media.example", token, options);

#include <memory>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

std::shared_ptr<MediaConnector> make_media_connector();

}  // namespace tovik_app
