#pragma once

// The avatar and header image of an account, as PATCH /auth/me and the operator's assistant-avatar
// route set them:
//
//   if (auto stored = auth::set_profile_image(state, user_id, auth::ProfileImage::avatar, body->avatar);
//       !stored) {
//     return http::refusal_response(stored.error());   // invalid with the image reader's text, or failed
//   }
//
// Absent changes nothing; null removes the image; a data URL is decoded, judged by its bytes
// (PNG, GIF, JPEG, WebP, at most 4096 pixels a side) and kept as a public image (PublicImages: an
// object of the store, else a file of the uploads folder), the row keeping its address; any other
// text is kept only when it is the value stored now or the address of one of this server's images.
// An image the server issued for this account is deleted once the row names its replacement;
// nothing else is ever deleted. Sizes are the callers' to check, before anything else.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "shared/json/reader.hpp"

namespace tovik::auth {

enum class ProfileImage { avatar, header };

// Longest texts accepted, in bytes as sent, with the refusal of each.
inline constexpr std::size_t max_avatar_text = 524288;
inline constexpr std::size_t max_header_text = 1572864;
inline constexpr std::string_view avatar_too_large = "Avatar data URL exceeds 512KB limit";
inline constexpr std::string_view header_too_large = "Banner data URL exceeds 1.5MB limit";

// Refusals: invalid with the image reader's text ("Not a data URL", "Unsupported image type", ...);
// failed with the store's or the uploads folder's text, or "Database error" (each logged).
std::expected<void, Refusal> set_profile_image(const AppState& state, std::string_view user_id, ProfileImage kind,
                                               const json::Patch<std::string>& value);

}  // namespace tovik::auth
