#pragma once

// What the capture side tells the web client, and the payloads it uses.
//
//   EventSink emit = [&](std::string_view name, const boost::json::value& payload) { ... };
//   emit("streaming-error", error_event("source_lost"));
//
// Sending never fails a caller: a sink that cannot deliver drops the event.

#include <functional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tovik_app {

using EventSink = std::function<void(std::string_view name, const boost::json::value& payload)>;

inline boost::json::value warning_event(std::string_view code, std::string_view message) {
  return boost::json::object{{"code", code}, {"message", message}};
}
inline boost::json::value error_event(std::string_view reason) { return boost::json::object{{"reason", reason}}; }
inline boost::json::value status_event(std::string_view status) { return boost::json::object{{"status", status}}; }
inline boost::json::value stats_event(double fps, double convert_ms, double scale_ms, double push_ms, double total_ms) {
  return boost::json::object{
      {"fps", fps}, {"convert_ms", convert_ms}, {"scale_ms", scale_ms}, {"push_ms", push_ms}, {"total_ms", total_ms}};
}

}  // namespace tovik_app
