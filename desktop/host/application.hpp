#pragma once

// The desktop application's entry.
//
//   int main(int argc, char** argv) { return tovik_app::main(argc, argv); }
//
// Start-up, in this order: the data folder (fatal when it cannot be found or made); the
// embedded chat server's environment defaults; the single-instance check (a second launch hands
// its arguments to the running application and ends, before it touches the log or the database:
// through the session bus, or, without one or on another bus, through the data folder's instance
// lock and socket, core/instance_lock.hpp); the log with its rotation and the start line; the embedded chat server on its own
// thread when JWT_SECRET holds a value; the application context (every page's policy) built on
// a thread with an 8 MiB stack; then the GTK loop until the main window closes (status 0) or a
// restart is asked for. Fatal failures print their message and end the process with status 101.

namespace tovik_app {

int main(int argc, char** argv);

}  // namespace tovik_app
