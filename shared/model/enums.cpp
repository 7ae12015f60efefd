/*
 * Writes each model enumeration as a JSON string holding its wire word from wire_name, so the
 * number behind an enumerator stays out of the output.
 */
#include "shared/model/enums.hpp"

#include "shared/json/writer.hpp"

namespace tovik::json {

void write(Writer& w, model::PresenceStatus value) { w.string(model::wire_name(value)); }
void write(Writer& w, model::ChannelType value) { w.string(model::wire_name(value)); }
void write(Writer& w, model::DmChannelStatus value) { w.string(model::wire_name(value)); }
void write(Writer& w, model::FriendshipStatus value) { w.string(model::wire_name(value)); }
void write(Writer& w, model::ActivityKind value) { w.string(model::wire_name(value)); }

}  // namespace tovik::json
