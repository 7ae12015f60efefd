#pragma once

// The running screen share, shared by the streaming commands. Screen capture and streaming are
// not built yet: their commands answer streaming_unavailable.

#include <mutex>
#include <string_view>

namespace tovik_app {

struct StreamingState {
  std::mutex mutex;
};

inline constexpr std::string_view streaming_unavailable =
    "Streaming: screen capture and streaming are not available in this build yet";

}  // namespace tovik_app
