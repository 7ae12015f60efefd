#pragma once

// An X display made of data, for suites that run the capture thread without an X server.
//
//   auto display = std::make_shared<FakeDisplay::Script>();
//   display->windows.push_back({.id = 7, .title = "Editor", .width = 640, .height = 360});
//   session(..., FakeDisplay::opener(display), ...);
//   display->fail_after = 10;           // the 11th picture fails: the source is lost
//   display->hidden = true;             // pictures fail, the source is there: the share pauses
//
// Pictures are a solid grey of the source's size; MIT-SHM is available unless told otherwise.

#include <atomic>
#include <memory>

#include "desktop/capture/capture.hpp"

namespace tovik_app::test {

class FakeDisplay final : public X11Display {
 public:
  struct Script {
    std::vector<MonitorInfo> monitors{{1, 0, 0, 1280, 720}};
    std::vector<WindowInfo> windows;
    bool shared_memory = true;
    std::atomic<long> fail_after{-1};  // pictures that succeed before every further one fails; -1: never
    std::atomic<long> taken{0};
    std::atomic<bool> hidden{false};
    std::optional<Point> pointer = Point{10, 10};
  };

  explicit FakeDisplay(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  static DisplayOpener opener(std::shared_ptr<Script> script) {
    return [script] { return std::expected<std::unique_ptr<X11Display>, std::string>(std::make_unique<FakeDisplay>(script)); };
  }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override { return script_->monitors; }
  std::expected<std::vector<WindowInfo>, std::string> windows() override { return script_->windows; }
  std::expected<Image, std::string> screenshot(SourceRef source) override;
  bool shared_memory_available() override { return script_->shared_memory; }
  std::expected<std::unique_ptr<Grabber>, std::string> grabber(SourceRef source, GrabMethod method) override;
  SourceState source_state(SourceRef source) override;
  std::optional<Point> pointer() override { return script_->pointer; }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace tovik_app::test
