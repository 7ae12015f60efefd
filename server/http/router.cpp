/*
 * Builds a tree of path segments from the route rows and matches request paths against it. The
 * constructor checks each row and stores a pointer to it at the node where its pattern ends, one
 * slot per method. A match walks the tree and collects the raw parameter segments;
 * decode_path_params later pairs them with the names in the matched row's pattern. Rows that take
 * their method and pattern from a description need with_description before they reach the
 * constructor.
 */
#include "server/http/router.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "server/base/text.hpp"

namespace tovik::http {
namespace {

// Methods index the slot array directly, so Method::other must stay the highest value.
constexpr std::size_t method_slots = static_cast<std::size_t>(Method::other) + 1;

// An empty result means the path lacks its leading slash. "/" gives one empty segment and "/a/"
// gives "a" and an empty one, so a trailing slash is not ignored. The views point into `path`.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  segments.reserve(8);  // deeper than any route, so a match allocates once
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Call only when is_parameter holds; on a shorter segment the length would wrap.
std::string_view parameter_name(std::string_view segment) { return segment.substr(1, segment.size() - 2); }

// The names of the pattern's "{name}" segments, in order.
std::vector<std::string_view> parameter_names(std::string_view pattern) {
  std::vector<std::string_view> names;
  for (auto segment : split_segments(pattern))
    if (is_parameter(segment)) names.push_back(parameter_name(segment));
  return names;
}

bool is_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Why a row cannot be routed, or nothing.
std::optional<std::string> row_fault(const Route& route) {
  // Equal answers mean both handlers are null or both are set.
  if ((route.signed_in == nullptr) == (route.open == nullptr)) return "sets both handlers or neither";
  if (!route.pattern.starts_with('/')) return "does not start with \"/\"";
  std::vector<std::string_view> names;
  for (auto segment : split_segments(route.pattern)) {
    if (segment.empty()) return "has an empty segment";
    if (!is_parameter(segment)) {
      // A brace outside the full "{name}" form, as in "{id" or "v{id}", would otherwise be matched
      // as literal text.
      if (segment.find_first_of("{}") != std::string_view::npos) return "has a malformed parameter";
      continue;
    }
    const std::string_view name = parameter_name(segment);
    // This also catches "{}", which passes is_parameter with an empty name.
    if (!is_name(name)) return "has a parameter name other than lower-case letters, digits and \"_\"";
    if (std::find(names.begin(), names.end(), name) != names.end())
      return "names the parameter `" + std::string(name) + "` twice";
    names.push_back(name);
  }
  return std::nullopt;
}

std::string describe(const Route& route) {
  return std::string(method_name(route.method)) + " " + std::string(route.pattern);
}

}  // namespace

Route with_description(const Route& row) {
  if (row.route == nullptr) return row;
  const model::RouteSpec& described = *row.route;
  const auto fail = [&](std::string_view why) {
    return std::invalid_argument("route \"" + std::string(described.name) + "\" " + std::string(why));
  };
  if (!row.pattern.empty()) throw fail("sets a pattern of its own besides its description's");
  const bool described_signed_in = described.access == model::Access::signed_in;
  if (row.requires_caller() != described_signed_in)
    throw fail(described_signed_in ? "is described as signed-in but its row sets an open handler"
                                   : "is described as open but its row sets a signed-in handler");
  // A method set in the row is overwritten silently, unlike a pattern, which is refused above. The
  // pattern is a view, so the description's text must outlive the row.
  Route taken = row;
  taken.method = parse_method(model::method_text(described.method));
  taken.pattern = described.path;
  return taken;
}

struct Router::Node {
  // Nodes are held by pointer, so their addresses stay valid when this vector grows.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // One child serves all parameters at this position whatever their names, so "/a/{x}" and
  // "/a/{y}" collide for the same method, while "/a/{x}" and "/a/{y}/b" share a node.
  std::unique_ptr<Node> parameter;
  std::array<const Route*, method_slots> routes{};
  // Tells a node where some pattern ends from one that is only passed through.
  bool has_routes = false;

  Node* child(std::string_view segment) const {
    for (const auto& [text, node] : literals)
      if (text == segment) return node.get();
    return nullptr;
  }

  Node& add_child(std::string_view segment) {
    if (is_parameter(segment)) {
      if (!parameter) parameter = std::make_unique<Node>();
      return *parameter;
    }
    if (Node* existing = child(segment)) return *existing;
    literals.emplace_back(std::string(segment), std::make_unique<Node>());
    return *literals.back().second;
  }

  // Depth-first: literal child first, then the parameter; the first node with routes wins.
  const Node* find(std::span<const std::string_view> segments, std::vector<std::string_view>& params) const {
    if (segments.empty()) return has_routes ? this : nullptr;
    std::string_view segment = segments.front();
    if (const Node* literal = child(segment)) {
      if (const Node* found = literal->find(segments.subspan(1), params)) return found;
    }
    if (parameter && !segment.empty()) {
      // The segment is pushed before the descent and popped if that fails, so `params` holds just
      // the successful path. With "/a/me/x" and "/a/{id}/y", the path "/a/me/y" fails under "me",
      // backs up and matches with "me" as the parameter.
      params.push_back(segment);
      if (const Node* found = parameter->find(segments.subspan(1), params)) return found;
      params.pop_back();
    }
    return nullptr;
  }
};

Router::Router(std::span<const Route> routes) : root_(std::make_unique<Node>()) {
  for (const auto& route : routes) {
    if (auto fault = row_fault(route)) throw std::invalid_argument("route " + describe(route) + " " + *fault);
    Node* node = root_.get();
    for (auto segment : split_segments(route.pattern)) node = &node->add_child(segment);
    const Route*& slot = node->routes[static_cast<std::size_t>(route.method)];
    if (slot != nullptr) throw std::invalid_argument("routes " + describe(*slot) + " and " + describe(route) + " collide");
    // The slot keeps the address of the caller's row, not a copy, so the rows must neither move
    // nor go away.
    slot = &route;
    node->has_routes = true;
  }
}

// Destructor and moves are defaulted here because unique_ptr needs the complete Node to delete it.
// A moved-from router has a null root, so match must not be called on it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

RouteMatch Router::match(Method method, std::string_view path) const {
  RouteMatch result;
  auto segments = split_segments(path);
  if (segments.empty()) return result;
  const Node* node = root_->find(segments, result.raw_params);
  if (node == nullptr) {
    result.raw_params.clear();
    return result;
  }
  Method looked_up = method == Method::head ? Method::get : method;
  result.route = node->routes[static_cast<std::size_t>(looked_up)];
  // The path matched some pattern, so an empty slot means the wrong method rather than an unknown
  // path.
  result.kind = result.route ? RouteMatch::Kind::found : RouteMatch::Kind::method_not_allowed;
  return result;
}

std::optional<Response> decode_path_params(const RouteMatch& match, Request& request) {
  request.params.clear();
  if (match.raw_params.empty()) return std::nullopt;
  // Needs a match of kind found: for method_not_allowed the route is null while raw parameters may
  // be present.
  const auto names = parameter_names(match.route->pattern);
  request.params.reserve(match.raw_params.size());
  for (std::size_t i = 0; i < match.raw_params.size() && i < names.size(); ++i) {
    // Decoding comes after the path was split, so an encoded slash stays inside its parameter:
    // "a%2Fb" arrives as one value, "a/b".
    std::string decoded = text::percent_decode(match.raw_params[i]);
    if (!text::is_valid_utf8(decoded))
      return plain_text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(names[i]) + "`");
    request.params.push_back(PathParam{names[i], std::move(decoded)});
  }
  return std::nullopt;
}

}  // namespace tovik::http
