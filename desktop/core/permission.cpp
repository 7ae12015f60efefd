/*
 * Turns a platform status, or the reply to a request, into an answer and an optional log entry. A
 * step without an answer sends the caller on to ask the platform, and permission_after_request
 * turns that reply into the final one. Nothing is asked or logged here; both are left to the
 * caller.
 */
#include "desktop/core/permission.hpp"

namespace tovik_app {
namespace {

struct Texts {
  std::string_view denied_or_restricted;
  std::string_view requesting;
  std::string_view granted_by_user;
  std::string_view denied_by_user;
};

// The tables are static, so the returned reference and the views copied from it outlive the call.
const Texts& texts(MediaKind kind) {
  static constexpr Texts microphone{
      "[MIC] macOS microphone permission: denied/restricted",
      "[MIC] macOS microphone permission undetermined; requesting access",
      "[MIC] macOS microphone permission granted by user",
      "[MIC] macOS microphone permission denied by user",
  };
  static constexpr Texts camera{
      "[CAMERA] macOS camera permission: denied/restricted",
      "[CAMERA] macOS camera permission undetermined; requesting access",
      "[CAMERA] macOS camera permission granted by user",
      "[CAMERA] macOS camera permission denied by user",
  };
  return kind == MediaKind::microphone ? microphone : camera;
}

}  // namespace

std::string_view permission_target(MediaKind kind) {
  return kind == MediaKind::microphone ? "tovik_app::mic_permission" : "tovik_app::camera_permission";
}

PermissionStep permission_from_status(MediaKind kind, int status) {
  switch (status) {
    case 3: return {"granted", std::nullopt};
    case 1:
    case 2: return {"denied", PermissionLog{Level::warn, texts(kind).denied_or_restricted}};
    // Status 0 and any unknown value end here without an answer, so the caller has to ask.
    default: return {std::nullopt, PermissionLog{Level::info, texts(kind).requesting}};
  }
}

PermissionStep permission_after_request(MediaKind kind, std::optional<bool> granted) {
  if (!granted) return {"undetermined", std::nullopt};
  if (*granted) return {"granted", PermissionLog{Level::info, texts(kind).granted_by_user}};
  return {"denied", PermissionLog{Level::warn, texts(kind).denied_by_user}};
}

}  // namespace tovik_app
