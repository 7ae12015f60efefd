// Runs every text reader of the wire model on arbitrary input. Besides crashes and sanitizer reports it
// stops on broken invariants: every refusal carries a position, what is read back from written JSON
// is what was written, and the parser's two ways of stepping over a value (the quick skip of unknown
// keys and the checked one) accept what the tree parser accepts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared/json/detail/parser.hpp"
#include "shared/json/value.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_client.hpp"

namespace {

using namespace tovik;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

template <class T>
void read_as(std::string_view text) {
  const auto read = json::from_json<T>(text);
  if (!read) require(read.error().message.find(" at line ") != std::string::npos, "refusal without position");
}

void check_ice_round_trip(std::string_view text) {
  const auto list = json::from_json<std::vector<model::IceServerConfig>>(text);
  if (!list) {
    require(list.error().message.find(" at line ") != std::string::npos, "refusal without position");
    return;
  }
  const auto again = json::from_json<std::vector<model::IceServerConfig>>(json::to_json(*list));
  require(again.has_value() && *again == *list, "ICE list does not read back");
}

void check_tree_round_trip(std::string_view text) {
  const auto value = json::parse_value(text);
  if (!value) return;
  const std::string sorted = json::write_sorted(*value);
  const auto again = json::parse_value(sorted);
  require(again.has_value(), "sorted text does not parse");
  require(json::write_sorted(*again) == sorted, "sorted text is not stable");
}

// The quick skip has no nesting limit and lets any number through, so it may accept more than the
// checked skip only where that one refuses for depth or range.
void check_skips_match_parse(std::string_view text) {
  using json::detail::Code;
  using json::detail::Parser;
  const bool parsed = json::parse_value(text).has_value();
  Parser checked(text, false);
  const bool checked_ok = checked.skip_value_checked() && checked.end();
  require(checked_ok == parsed, "checked skip and parse disagree");
  Parser quick(text, false);
  const bool quick_ok = quick.skip_value() && quick.end();
  if (quick_ok == checked_ok) return;
  const Code refused = checked.failure().code;
  require(quick_ok && (refused == Code::recursion_limit_exceeded || refused == Code::number_out_of_range),
          "quick skip and parse disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_as<model::LoginRequest>(text);
  read_as<model::RegisterRequest>(text);
  read_as<model::UpdateProfileRequest>(text);
  read_as<model::UpdateServerRequest>(text);
  read_as<model::ReorderServerRequest>(text);
  read_as<model::CreateRoleRequest>(text);
  read_as<model::ReorderRolesRequest>(text);
  read_as<model::CreateChannelRequest>(text);
  read_as<model::UpdateChannelRequest>(text);
  read_as<model::SendMessageRequest>(text);
  read_as<model::CreateScheduledEventRequest>(text);
  read_as<model::UpdateScheduledEventRequest>(text);
  read_as<model::CreateReportRequest>(text);
  read_as<model::UpdateReportStatusRequest>(text);
  read_as<model::LinkPreviewRequest>(text);
  read_as<model::IceServerConfig>(text);
  read_as<model::WsClientMessage>(text);
  check_ice_round_trip(text);
  check_tree_round_trip(text);
  check_skips_match_parse(text);
  return 0;
}
