#pragma once

#include <string>
#include <string_view>

namespace tovik::e2ee {

// The shared media-encryption key of one room: 64 lower-case hex digits, derived from the token
// secret and the room name, stable as long as the secret is.
std::string room_media_key(std::string_view secret, std::string_view room_name);

}  // namespace tovik::e2ee
