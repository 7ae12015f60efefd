// A loopback port for a server that a test starts and that binds the port itself.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

/**
 * A loopback port that was free a moment ago (nothing listens on it afterwards). It lies below the
 * kernel's range of ports for outgoing connections: a port from that range (what listening on port
 * 0 hands out) can be taken by any connection made meanwhile (a browser's, another test's), and the
 * server started on it then failed to bind.
 */
export async function unusedPort(): Promise<number> {
  const [outgoingLow] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const low = 10_000;
  const high = Math.max(low + 1_000, (outgoingLow || 32_768) - 1);
  for (;;) {
    const port = low + Math.floor(Math.random() * (high - low));
    const probe = createServer();
    const free = await new Promise<boolean>((answer) => {
      probe.once('error', () => answer(false));
      probe.listen(port, '127.0.0.1', () => answer(true));
    });
    if (!free) continue;
    await new Promise<void>((done) => probe.close(() => done()));
    return port;
  }
}
