/*
 * Hands out I420 frames and takes them back through the deleter of the shared reference. Acquiring
 * searches the free list for an exact size match and allocates when none fits; dropping the last
 * reference runs the deleter, which refills that list. One mutex guards list and counter, so a
 * frame may be released on another thread.
 */
#include "desktop/capture/frame_pool.hpp"

namespace tovik_app {

std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  // Chroma sides round up for odd sizes: 5 × 3 gives 15 + 2 × (3 × 2) = 27 bytes.
  const std::size_t chroma = static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
  return static_cast<std::size_t>(width) * height + 2 * chroma;
}

FramePool::FramePool(std::size_t keep) : shared_(std::make_shared<Shared>()) { shared_->keep = keep; }

FrameRef FramePool::acquire(std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<I420Frame> frame;
  {
    std::lock_guard lock(shared_->mutex);
    auto& free = shared_->free;
    for (auto it = free.begin(); it != free.end(); ++it) {
      if ((*it)->width == width && (*it)->height == height) {
        frame = std::move(*it);
        free.erase(it);
        break;
      }
    }
    if (!frame) ++shared_->allocated;
  }
  if (!frame) {
    frame = std::make_unique<I420Frame>();
    frame->width = width;
    frame->height = height;
    frame->data.resize(i420_size(width, height));
  }
  // A reused frame still holds its old pixels; only the timestamp is reset.
  frame->timestamp_us = 0;
  // The deleter holds the pool's state, so frames may outlive the pool object itself.
  return FrameRef(frame.release(), [shared = shared_](I420Frame* released) {
    // Declared before the lock, so a surplus frame is freed after the mutex is unlocked.
    std::unique_ptr<I420Frame> owned(released);
    std::lock_guard lock(shared->mutex);
    if (shared->free.size() < shared->keep) shared->free.push_back(std::move(owned));
  });
}

std::size_t FramePool::allocated() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->allocated;
}

}  // namespace tovik_app
