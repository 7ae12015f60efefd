/*
 * Answers the capture calls from the shared script instead of an X server. A grabber takes its
 * pictures through the same screenshot call as a direct caller, so both use up one common count of
 * pictures. The source state is worked out from that count too.
 */
#include "desktop/tests/support/fake_display.hpp"

namespace tovik_app::test {

std::expected<Image, std::string> FakeDisplay::screenshot(SourceRef source) {
  if (script_->hidden) return std::unexpected(std::string("X BadMatch (code 8)"));
  const long limit = script_->fail_after.load();
  // The count moves only while a limit is set and the source is not hidden; hidden pictures fail
  // above without using it up.
  if (limit >= 0 && script_->taken.fetch_add(1) >= limit) return std::unexpected(std::string("X BadDrawable (code 9)"));
  Size size;
  if (source.kind == SourceKind::monitor) {
    for (const auto& m : script_->monitors) {
      if (m.id == source.number) size = {m.width, m.height};
    }
  } else {
    for (const auto& w : script_->windows) {
      if (w.id == source.number) size = {w.width, w.height};
    }
  }
  if (size.width == 0) return std::unexpected(std::string("no such source"));
  return Image{size.width, size.height, size.width * 4, PixelOrder::bgra,
               std::vector<std::uint8_t>(static_cast<std::size_t>(size.width) * 4 * size.height, 0x80)};
}

namespace {

class FakeGrabber final : public Grabber {
 public:
  FakeGrabber(FakeDisplay& display, SourceRef source) : display_(display), source_(source) {}
  std::expected<PixelView, std::string> grab() override {
    auto shot = display_.screenshot(source_);
    if (!shot) return std::unexpected(shot.error());
    // The returned view refers to this member, so it holds only until the next grab replaces the
    // picture.
    last_ = std::move(*shot);
    return view_of(last_);
  }

 private:
  FakeDisplay& display_;
  SourceRef source_;
  Image last_;
};

}  // namespace

SourceState FakeDisplay::source_state(SourceRef) {
  const long limit = script_->fail_after.load();
  // Reads the count without adding to it. With a limit of 10 the source is gone right after the
  // tenth picture, even if it is also hidden.
  if (limit >= 0 && script_->taken.load() >= limit) return SourceState::gone;
  return script_->hidden ? SourceState::hidden : SourceState::viewable;
}

std::expected<std::unique_ptr<Grabber>, std::string> FakeDisplay::grabber(SourceRef source, GrabMethod) {
  return std::make_unique<FakeGrabber>(*this, source);
}

}  // namespace tovik_app::test
