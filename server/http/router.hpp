#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::http {

struct RouteMatch {
  enum class Kind : std::uint8_t { found, not_found, method_not_allowed };
  Kind kind = Kind::not_found;
  const Route* route = nullptr;
  // Undecoded parameter segments, in pattern order; they point into the matched path.
  std::vector<std::string_view> raw_params;
};

// Matches paths (relative to the API prefix, undecoded) against route patterns segment by segment.
// A literal segment is tried before a parameter at the same position; a path that matches a
// pattern but not its method is refused without trying other patterns for the method. HEAD is
// served by the GET route.
class Router {
 public:
  // The rows must outlive the router. A row that sets both handlers or neither, a pattern that does
  // not start with "/", has an empty segment, a malformed or repeated parameter, or two rows for
  // the same method and path throw std::invalid_argument naming the row.
  explicit Router(std::span<const Route> routes);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  RouteMatch match(Method method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// Decodes the matched parameters into `request.params` under their names; on a parameter that is
// not UTF-8 after decoding, the 400 "Invalid URL: ..." answer.
std::optional<Response> decode_path_params(const RouteMatch& match, Request& request);

}  // namespace tovik::http
