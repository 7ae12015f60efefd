#pragma once

// Process-wide settings the server makes once, first thing at start, before any thread starts.
//
//   const transport::ProcessLimits limits = transport::prepare_process();
//   transport::Runtime runtime({.connection_cap = limits.connection_cap,
//                               .connections_per_address = limits.connection_share});
//
// The soft limit on open descriptors is raised to the hard one, and the connection cap keeps a reserve
// below it for the database, uploads, outbound requests and logs, so a flood of idle connections
// cannot starve the rest of the process of descriptors.

#include <cstddef>

namespace tovik::transport {

struct ProcessLimits {
  std::size_t descriptor_limit = 0;  // the soft RLIMIT_NOFILE in force afterwards
  std::size_t connection_cap = 0;    // the most client connections served at once
  std::size_t connection_share = 0;  // the most of them from one client address
};

ProcessLimits prepare_process();

// The connection cap under a descriptor limit: the limit less a reserve of an eighth of it, at least
// 64 and at most 4096 descriptors (and never less than one connection).
std::size_t connection_cap_for(std::size_t descriptor_limit);

// One client address's share of a connection cap: a sixteenth of it, at least one connection.
std::size_t connection_share_for(std::size_t connection_cap);

}  // namespace tovik::transport
