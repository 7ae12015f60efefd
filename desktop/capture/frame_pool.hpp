#pragma once

// I420 frames for the video source, reused only once whoever held them let go.
//
//   FramePool pool;
//   FrameRef frame = pool.acquire(1280, 720);   // a free frame of that size, or a new one
//   convert_into(*frame, ...);
//   source.push(frame, timestamp_us);            // the encoder keeps its own reference
//   // when the last reference is dropped the frame returns to the pool
//
// A frame is never handed out while any reference to it lives, so a frame the encoder still
// reads is never written again, however slowly the encoder works. Frames of another size than
// the one asked for are freed instead of kept; at most `keep` free frames stay in the pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tovik_app {

struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp_us = 0;
  std::vector<std::uint8_t> data;  // Y (width × height), then U and V ((width+1)/2 × (height+1)/2 each)

  std::uint32_t stride_y() const { return width; }
  std::uint32_t stride_uv() const { return (width + 1) / 2; }
  std::uint8_t* y() { return data.data(); }
  std::uint8_t* u() { return data.data() + static_cast<std::size_t>(width) * height; }
  std::uint8_t* v() { return u() + static_cast<std::size_t>(stride_uv()) * ((height + 1) / 2); }
  const std::uint8_t* y() const { return data.data(); }
  const std::uint8_t* u() const { return data.data() + static_cast<std::size_t>(width) * height; }
  const std::uint8_t* v() const { return u() + static_cast<std::size_t>(stride_uv()) * ((height + 1) / 2); }
};

std::size_t i420_size(std::uint32_t width, std::uint32_t height);

using FrameRef = std::shared_ptr<I420Frame>;

class FramePool {
 public:
  explicit FramePool(std::size_t keep = 8);

  FrameRef acquire(std::uint32_t width, std::uint32_t height);
  // Frames made since the pool was created (new allocations, not reuses).
  std::size_t allocated() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::unique_ptr<I420Frame>> free;
    std::size_t keep;
    std::size_t allocated = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovik_app
