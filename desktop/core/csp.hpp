#pragma once

// The content security policy sent with every page, and how the asset table's script hashes join
// it.
//
//   auto directives = content_policy(PolicyHosts{});              // built-in hosts
//   std::string header = assemble_policy(directives, table.script_hashes, page.inline_script_hashes);
//
// Source lists are joined by spaces and directives by "; ", in the order content_policy gives.
// The hashes of all embedded scripts, then the page's own inline start-up script, are appended to
// "script-src"; style hashes are never added, because a hash would switch off 'unsafe-inline'.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_app {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

struct PolicyHosts {
  // host:port of the chat server run on this machine (HTTP and WebSocket).
  std::string local_server = "127.0.0.1:3001";
  // Further frame sources; only tests add any.
  std::vector<std::string> extra_frame_sources;
};

std::vector<Directive> content_policy(const PolicyHosts& hosts);

std::string assemble_policy(std::span<const Directive> directives, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> page_hashes);

}  // namespace tovik_app
