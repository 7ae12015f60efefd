#pragma once

// Camera and microphone authorization as the two permission commands report it.
//
//   PermissionStep step = permission_from_status(MediaKind::microphone, status);
//   if (step.log) log_record(step.log->level, target(kind), step.log->text);
//   if (!step.answer) { ... ask the platform, then: }
//   PermissionStep done = permission_after_request(kind, granted);  // nullopt: never answered
//
// Status values: 0 not determined, 1 restricted, 2 denied, 3 authorized. This platform keeps no
// per-application store: the web view's own permission request is the gate (the host grants it
// only to the top frame of its own pages), so the platform status is always "authorized".

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/core/log.hpp"

namespace tovik_app {

enum class MediaKind : std::uint8_t { microphone, camera };

struct PermissionLog {
  Level level;
  std::string_view text;
};

struct PermissionStep {
  std::optional<std::string_view> answer;  // nullopt: ask the platform
  std::optional<PermissionLog> log;
};

std::string_view permission_target(MediaKind kind);

PermissionStep permission_from_status(MediaKind kind, int status);

// After the platform's request: true granted, false refused, nullopt when the platform dropped
// the request without answering ("undetermined", nothing logged).
PermissionStep permission_after_request(MediaKind kind, std::optional<bool> granted);

// The status on this platform.
inline constexpr int platform_permission_status = 3;

}  // namespace tovik_app
