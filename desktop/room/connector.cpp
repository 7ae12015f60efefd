#include "desktop/room/connector.hpp"

namespace tovik_app {
namespace {

class UnbuiltConnector final : public MediaConnector {
 public:
  std::expected<std::shared_ptr<MediaRoom>, std::string> connect(std::string_view, std::string_view,
                                                                 const RoomOptions&) override {
    return std::unexpected(std::string("the media engine is not part of this build yet"));
  }
  std::vector<std::string> encoder_backends() override { return {"software"}; }
};

}  // namespace

std::shared_ptr<MediaConnector> make_media_connector() { return std::make_shared<UnbuiltConnector>(); }

}  // namespace tovik_app
