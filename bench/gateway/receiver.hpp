#pragma once

// A lean WebSocket receiver for the gateway benchmarks, run as its own process so that the clients
// never share the server's or the sender's cores:
//
//   bench_gateway receive PORT TOKENS_FILE FIRST COUNT
//
// It connects COUNT clients, authenticating with the tokens on lines FIRST.. of TOKENS_FILE ("-"
// for a server without authentication), answers Pings, and counts what arrives: every frame, the
// frames whose text holds "bench SEQ SENT_NS" (the delivery time from SENT_NS, a steady-clock
// time of the same machine, goes into a histogram) and the presences each client learnt of.
// Commands, one a line on standard input, each answered by one line on standard output:
//
//   status   ->  status FRAMES READY CLOSED
//   reset    ->  reset            (a new measurement: counts and histogram start from zero)
//   report   ->  report frames=N marked=N ready=N closed=N ready_ns=T presence_min=N cpu=S hist=I:C,...
//   quit
//
// A client is ready once its first frame arrived; ready_ns is when the last one became ready.
// Histogram buckets are 100 microseconds wide.

namespace tovik::bench {

int run_receiver(int argc, char** argv);

}  // namespace tovik::bench
