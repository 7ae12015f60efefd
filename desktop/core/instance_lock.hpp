#pragma once

// One host per data folder, whether or not a session bus is there to keep the application
// single: the running host holds "instance.lock" in the data folder (an advisory lock the system
// drops when the process ends, however it ends) and listens on the socket "instance.sock" there;
// a later launch that finds the lock held hands its arguments over that socket and ends, before it
// touches the log or the database.
//
//   auto instance = InstanceLock::acquire(folder.root);
//   if (!instance && instance.error().held) {
//     auto handed = hand_over_arguments(folder.root, args);     // the running host took them
//     _exit(handed ? 0 : 1);
//   }
//   instance->listen([](std::vector<std::string> args) { ... });   // on the lock's own thread
//
// The folder is the user's own (0700) and the socket is made 0600, so only the user's processes
// reach it. A hand-over is one line, the JSON array of the launch's arguments, answered "ok" once
// the running host has them.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovik_app {

struct LockRefusal {
  bool held = false;  // another host holds the lock; otherwise the lock could not be made at all
  std::string reason;
};

class InstanceLock {
 public:
  static std::expected<std::unique_ptr<InstanceLock>, LockRefusal> acquire(const std::filesystem::path& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes hand-overs until destroyed; `received` runs on the lock's thread, one at a time.
  std::expected<void, std::string> listen(std::function<void(std::vector<std::string>)> received);

 private:
  InstanceLock(std::filesystem::path folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}
  void serve();

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(std::vector<std::string>)> received_;
  std::thread thread_;
};

// Sends `args` to the host holding the lock and waits for its answer; it may be starting, so a
// connection is tried until `patience` has passed.
std::expected<void, std::string> hand_over_arguments(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tovik_app
