#pragma once

// A test-only remote control (built with TOVIK_TEST_HOOKS, started when
// TOVIK_TEST_CONTROL_SOCKET names a Unix socket path; a shipped build has none of it).
//
// Each request is one line of JSON, each answer one line:
//   {"window": "main", "script": "return document.title;"}   -> {"ok": true, "value": "TOVIK"}
//   {"window": "toast", "op": "xid"}                          -> {"ok": true, "value": 12582919}
// "script" is the body of an async function run in the window's page (awaited); errors answer
// {"ok": false, "error": "..."}.

namespace tovik_app {

struct Host;

void start_test_control(Host& host);

}  // namespace tovik_app
