/*
 * Supplies the media connector as a shared WebrtcConnector with default engine options.
 */
#include "desktop/room/connector.hpp"

#include "desktop/room/webrtc_room.hpp"

namespace tovik_app {

std::shared_ptr<MediaConnector> make_media_connector() { return std::make_shared<WebrtcConnector>(EngineOptions{}); }

}  // namespace tovik_app
