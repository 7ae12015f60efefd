#!/usr/bin/env python3
"""How tovik-server holds up against one hostile client, in four rounds against a release build:

  tokenless  40 connections from one address stream 25 MiB bodies at a signed-in route without a
             token for 15 s: the server's resident memory before and at its peak, the answers, and
             how soon a head promising 1000 body bytes that never come is answered.
  flood      the rate limiter filled past its 100,000 addresses, then 210 requests/s from fresh
             addresses for 10 s (bench_http_flood_client): p50 and p99 of an ordinary signed-in
             client idle and during the flood.
  idle       19,800 connections that send nothing: how many the server holds a second later (the cap
             refuses some, the first-byte time-out closes the oldest), and how soon a new client is
             answered; resident memory per held descriptor.
  bodies     five rounds of 20 concurrent 20 MiB bodies: resident memory after each round.

  bench/http/faults.py [tokenless|flood|idle|bodies ...]   # all four when none is named

Needs wrk and a raised descriptor limit (ulimit -n 20000). BENCH_BUILD_DIR (build-bench) holds the
release build; the script builds tovik-server there first.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BENCH_BUILD_DIR", os.path.join(ROOT, "build-bench"))
LARGEST_BODY = 26_214_400


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovik-faults-")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        env = dict(os.environ, JWT_SECRET="bench-secret", TRUST_PROXY="1", HOST="127.0.0.1", PORT=str(self.port),
                   DATABASE_URL=f"sqlite:{self.dir}/tovik.db?mode=rwc", UPLOADS_DIR=f"{self.dir}/uploads")
        self.log = open(os.path.join(self.dir, "server.log"), "w+")
        self.process = subprocess.Popen([os.path.join(BUILD, "server", "tovik-server")], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            self.log.seek(0)
            if "listening on" in self.log.read():
                break
            time.sleep(0.05)
        status, body = self.exchange("POST", "/api/v1/auth/register", "10.250.0.1",
                                     '{"username":"faults","email":"faults@example.com","password":"faults-password"}')
        self.token = body.split('"token":"')[1].split('"')[0]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def rss(self):
        return rss_kib(self.process.pid)

    def exchange(self, method, target, address, body="", token=None, timeout=10.0):
        """One request on a fresh connection: (status, body); status 0 when nothing came."""
        head = f"{method} {target} HTTP/1.1\r\nhost: x\r\nconnection: close\r\nx-forwarded-for: {address}\r\n"
        if token:
            head += f"authorization: Bearer {token}\r\n"
        if body:
            head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall((head + "\r\n" + body).encode())
            raw = read_all(s)
        return parse_status(raw), raw.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")


def read_all(s):
    raw = b""
    try:
        while chunk := s.recv(65536):
            raw += chunk
    except (socket.timeout, ConnectionError):
        pass
    return raw


def parse_status(raw):
    try:
        return int(raw.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def peak_during(server, work):
    """Runs `work` while sampling the server's resident memory; the peak in KiB."""
    peak = [server.rss()]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], server.rss())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        work()
    finally:
        done.set()
        sampler.join()
    return peak[0]


def tokenless(server):
    statuses = {}
    lock = threading.Lock()
    stop_at = time.monotonic() + 15

    def client():
        head = ("POST /api/v1/servers HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.200.0.1\r\n"
                f"content-type: application/json\r\ncontent-length: {LARGEST_BODY}\r\n\r\n").encode()
        chunk = b"x" * 65536
        while time.monotonic() < stop_at:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                    s.sendall(head)
                    try:
                        for _ in range(LARGEST_BODY // len(chunk)):
                            s.sendall(chunk)
                    except (ConnectionError, socket.timeout):
                        pass
                    status = parse_status(read_all(s))
            except OSError:
                status = 0
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    before = server.rss()
    threads = [threading.Thread(target=client) for _ in range(40)]
    peak = peak_during(server, lambda: ([t.start() for t in threads], [t.join() for t in threads]))
    print(f"tokenless: resident {before / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB during 15 s of 40 "
          f"connections; answers {dict(sorted(statuses.items()))}")
    for name, address in (("401 without a token", "10.201.0.1"), ("429 over the limit", "10.200.0.1")):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(("POST /api/v1/servers HTTP/1.1\r\nhost: x\r\nx-forwarded-for: " + address +
                       "\r\ncontent-type: application/json\r\ncontent-length: 1000\r\n\r\n").encode())
            status = parse_status(read_all(s))
        print(f"           content-length 1000 and no body, {name}: {status} and closed after "
              f"{(time.monotonic() - start) * 1000:.1f} ms")


def flood(server):
    # Python cannot pace 210 fresh connections a second; the C++ client keeps the schedule and also
    # probes, so the idle and flooded figures come from the same client. The probe's addresses for
    # the flood are seen once before the limiter fills, as an ordinary client's would be: at the cap
    # only a new address is refused.
    def paced(rate, probes, block):
        return subprocess.run([os.path.join(BUILD, "bench", "bench_http_flood_client"), str(server.port), str(rate),
                               "10", server.token, str(probes), block], check=True, capture_output=True,
                              text=True).stdout.strip()

    idle = paced(0, 100, "1")
    paced(0, 12, "2")
    script = os.path.join(server.dir, "fresh.lua")
    with open(script, "w") as lua:
        lua.write("""
local threads = 0
function setup(thread) thread:set("id", threads); threads = threads + 1 end
local n = 0
function request()
  n = n + 1
  local a = id * 4194304 + n
  return wrk.format("GET", nil, {["x-forwarded-for"] = string.format("11.%d.%d.%d", math.floor(a / 65536) % 256,
                                                                      math.floor(a / 256) % 256, a % 256)})
end
""")
    filled = subprocess.run(["wrk", "-t2", "-c16", "-d20s", "-s", script,
                             f"http://127.0.0.1:{server.port}/api/v1/auth/me"], check=True, capture_output=True, text=True)
    fresh = int(next(line for line in filled.stdout.splitlines() if "requests in" in line).split()[0])
    during = paced(210, 100, "2")
    print("flood, idle:\n  " + "\n  ".join(idle.splitlines()[1:]))
    print(f"flood, after {fresh} fresh addresses filled the limiter:\n  " + during.replace("\n", "\n  "))


def idle(server):
    before = server.rss()
    held = []
    opening = time.monotonic()
    for _ in range(19_800):  # connects without waiting, so all are open well within the first-byte time-out
        s = socket.socket()
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", server.port)) not in (0, 115):  # EINPROGRESS
            s.close()
            break
        held.append(s)
    opened_in = time.monotonic() - opening
    time.sleep(1)
    descriptors = len(os.listdir(f"/proc/{server.process.pid}/fd"))
    held_rss = server.rss()
    start = time.monotonic()
    status, _ = server.exchange("GET", "/api/v1/auth/me", "10.252.0.1", token=server.token, timeout=5)
    first = (time.monotonic() - start) * 1000
    answered_after = None
    deadline = time.monotonic() + 30
    while status != 200 and time.monotonic() < deadline:
        again, _ = server.exchange("GET", "/api/v1/auth/me", "10.252.0.2", token=server.token, timeout=2)
        if again == 200:
            answered_after = time.monotonic() - start
            break
        time.sleep(0.2)
    for s in held:
        s.close()
    server.log.seek(0)
    refusals = server.log.read().count("connection limit of")
    print(f"idle: {len(held)} silent connections opened in {opened_in:.1f} s, the server holding {descriptors} "
          f"descriptors ({refusals} log line(s) of refusal); a new client got {status or 'a refusal'} after "
          f"{first:.1f} ms" + (f", 200 again after {answered_after:.1f} s" if answered_after else "") +
          f"; resident {(held_rss - before) / max(descriptors, 1):.2f} KiB per held descriptor")


def bodies(server):
    body = "[" + "1," * (20 * 1024 * 1024 // 2) + "1]"
    rounds = []
    peak = server.rss()
    for _ in range(5):
        statuses = []

        def post(i):
            statuses.append(server.exchange("POST", "/api/v1/servers", f"10.253.0.{i}", body, server.token,
                                            timeout=60)[0])

        threads = [threading.Thread(target=post, args=(i,)) for i in range(20)]
        peak = max(peak, peak_during(server, lambda: ([t.start() for t in threads], [t.join() for t in threads])))
        time.sleep(1)
        rounds.append(server.rss())
    print(f"bodies: resident after each round of 20 x 20 MiB: "
          f"{', '.join(f'{r / 1024:.0f}' for r in rounds)} MiB (peak {peak / 1024:.0f} MiB); answers {set(statuses)}")


def main():
    subprocess.run(["ninja", "-C", BUILD, "tovik-server", "bench_http_flood_client"], check=True, capture_output=True)
    rounds = {"tokenless": tokenless, "flood": flood, "idle": idle, "bodies": bodies}
    for name in sys.argv[1:] or list(rounds):
        server = Server()  # a fresh server for each round, so none inherits the last one's state
        try:
            rounds[name](server)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
