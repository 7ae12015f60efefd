#pragma once

namespace tovik {

// Reads the environment, prepares the uploads folder and the database, builds the shared state,
// the route table and the middleware, starts housekeeping, binds the listener and serves on it.
// A start-up failure prints its fatal message to standard error and ends the process with status 1;
// otherwise it never returns.
[[noreturn]] void start_server();

}  // namespace tovik
