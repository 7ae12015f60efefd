/*
 * Keeps the header list that requests and answers share, and builds the small answers that
 * handlers return. Field names are lower-cased when stored and compared without case when looked
 * up, so either spelling finds a field. An error text is escaped into a JSON document by
 * json_error and passed on to json_text, which sets the content type.
 */
#include "server/http/message.hpp"

#include <algorithm>
#include <cctype>

namespace tovik::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range below, so UTF-8
  // sequences pass through unchanged and unchecked.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// The match is exact, as HTTP method names are case-sensitive: "get" gives other.
Method parse_method(std::string_view text) {
  if (text == "GET") return Method::get;
  if (text == "HEAD") return Method::head;
  if (text == "POST") return Method::post;
  if (text == "PUT") return Method::put;
  if (text == "PATCH") return Method::patch;
  if (text == "DELETE") return Method::del;
  if (text == "OPTIONS") return Method::options;
  return Method::other;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::del: return "DELETE";
    case Method::options: return "OPTIONS";
    // The token received is not kept in the enum, so a request parsed from "PROPFIND" is named
    // "OTHER".
    case Method::other: break;
  }
  return "OTHER";
}

// The pointer leads into the list itself; a later add, set or remove on the same headers can leave
// it dangling.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& field : fields_)
    if (iequals(field.name, name)) return &field.value;
  return nullptr;
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for what a request or an answer usually carries, so the list grows once.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.push_back({lower(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  // The old fields are destroyed before the new one is built, so name and value must not be views
  // into a field being replaced. The new field goes to the end of the list.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.name, name); });
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& param : params)
    if (param.name == name) return param.value;
  throw std::logic_error("the route has no path parameter `" + std::string(name) + "`");
}

Response json_error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body.push_back('}');
  return json_text(status, std::move(body));
}

Response json_text(unsigned status, std::string body) {
  // The body is taken as it is, without a check that it is JSON, and source stays null.
  Response response{status, {}, std::move(body)};
  response.headers.set("content-type", "application/json");
  return response;
}

Response plain_text(unsigned status, std::string body) {
  Response response{status, {}, std::move(body)};
  response.headers.set("content-type", "text/plain; charset=utf-8");
  return response;
}

Response empty(unsigned status) { return Response{status, {}, {}}; }

}  // namespace tovik::http
