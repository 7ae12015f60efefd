#pragma once

#include <string>

namespace tovik {

// Reads the environment, prepares the uploads folder and the database, builds the shared state,
// the route table and the middleware, starts housekeeping, binds the listener and serves on it.
// A start-up failure prints its fatal message to standard error and ends the process with status 1;
// otherwise it never returns.
[[noreturn]] void start_server();

// The same start and serve on the calling thread, for a host that runs the server in-process:
// a start-up failure is handed back as its fatal message instead of ending the process.
// Returns only when the server could not start or stopped serving.
std::string run_server();

}  // namespace tovik
