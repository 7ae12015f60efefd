#!/usr/bin/env python3
"""How tovik-server holds up against one hostile client, in eight rounds against a release build:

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
  previews   120 previews of 10 MB addresses of hosts that do not resolve, then 12,000 distinct
             addresses of 2,048 bytes of a host that refuses the connection (more than the cache
             holds): resident memory before and after each, and a bystander's p99.
  stalled    30 previews at once (three from each of ten users) of a host that takes the connection
             and never answers: a bystander's p99 posting to a database route idle and while they
             wait, and the previews' answers.
  downloads  100 downloads of a 24 MiB attachment that are never read: resident memory before and at
             its peak, and a bystander's p99 while they are held.
  share      one address opens connections until the server refuses it (no proxy in front, so the
             per-address share applies): how many it holds, resident memory, and whether a second
             address is still served, with its p99.

  bench/http/faults.py [tokenless|flood|idle|bodies|previews|stalled|downloads|share ...]   # all

Needs wrk and a raised descriptor limit (ulimit -n 20000). BENCH_BUILD_DIR (build-bench) holds the
release build; the script builds tovik-server there first. The previews and stalled rounds send a
host to a stand-in on loopback, which only a build with TOVIK_TEST_HOOKS offers: BENCH_HOOKS_BUILD_DIR
(build-bench-hooks) holds that release build, configured and built by the script.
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
HOOKS_BUILD = os.environ.get("BENCH_HOOKS_BUILD_DIR", os.path.join(ROOT, "build-bench-hooks"))
LARGEST_BODY = 26_214_400


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, build=BUILD, trust_proxy=True, env_extra=None):
        self.dir = tempfile.mkdtemp(prefix="tovik-faults-")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        env = dict(os.environ, JWT_SECRET="bench-secret", HOST="127.0.0.1", PORT=str(self.port),
                   DATABASE_URL=f"sqlite:{self.dir}/tovik.db?mode=rwc", UPLOADS_DIR=f"{self.dir}/uploads",
                   **(env_extra or {}))
        if trust_proxy:
            env["TRUST_PROXY"] = "1"
        self.log = open(os.path.join(self.dir, "server.log"), "w+")
        self.process = subprocess.Popen([os.path.join(build, "server", "tovik-server")], env=env,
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

    def exchange(self, method, target, address, body="", token=None, timeout=10.0, source=None):
        """One request on a fresh connection (from the loopback address `source` when given):
        (status, body); status 0 when nothing came."""
        head = f"{method} {target} HTTP/1.1\r\nhost: x\r\nconnection: close\r\nx-forwarded-for: {address}\r\n"
        if token:
            head += f"authorization: Bearer {token}\r\n"
        if body:
            head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                          source_address=(source, 0) if source else None) as s:
                try:
                    s.sendall((head + "\r\n" + body).encode())
                except OSError:
                    pass  # refused before the whole body went: the answer may still be there
                raw = read_all(s)
        except OSError:
            return 0, ""
        return parse_status(raw), raw.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")

    def register(self, name, address):
        status, body = self.exchange("POST", "/api/v1/auth/register", address,
                                     f'{{"username":"{name}","email":"{name}@example.com","password":"faults-password"}}')
        return body.split('"token":"')[1].split('"')[0]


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


def p99_ms(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)] * 1000


class Bystander:
    """An ordinary signed-in client of its own address, timing one request again and again."""

    def __init__(self, server, method="GET", target="/api/v1/auth/me", body="", source=None):
        self.server, self.method, self.target, self.body, self.source = server, method, target, body, source
        self.token = server.register("bystander", "10.240.0.1")
        self.sent = 0

    def p99(self, count=50):
        """(p99 in ms, answers by status) of `count` requests, each from a fresh forwarded address."""
        samples, statuses = [], {}
        for _ in range(count):
            self.sent += 1
            address = f"10.241.{self.sent // 250}.{self.sent % 250 + 1}"
            start = time.monotonic()
            status, _ = self.server.exchange(self.method, self.target, address, self.body, self.token, timeout=30,
                                             source=self.source)
            samples.append(time.monotonic() - start)
            statuses[status] = statuses.get(status, 0) + 1
        return p99_ms(samples), dict(sorted(statuses.items()))


def previews(server):
    bystander = Bystander(server)
    idle_p99, _ = bystander.p99()
    users = [server.register(f"previewer{i}", f"10.230.0.{i + 1}") for i in range(4)]
    sent = [0]

    def preview(url, user):
        sent[0] += 1
        return server.exchange("POST", "/api/v1/link-preview", f"10.231.{sent[0] // 250}.{sent[0] % 250 + 1}",
                               f'{{"url":"{url}"}}', user, timeout=60)[0]

    def run(count, url_of, workers):
        statuses, lock = {}, threading.Lock()

        def worker(k):
            for i in range(k, count, workers):  # one at a time per user: within its share
                status = preview(url_of(i), users[k])
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(workers)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        return dict(sorted(statuses.items()))

    before = server.rss()
    started = time.monotonic()
    long_answers = run(120, lambda i: f"http://unresolvable-{i}.invalid/" + "a" * 10_000_000, len(users))
    after_long = server.rss()
    long_took = time.monotonic() - started
    # A refused connection fails at once, where a name lookup can wait seconds on a dropped packet.
    many_answers = run(12_000, lambda i: f"http://refused.test/{i:05}/" + "b" * (2048 - 27), len(users))
    after_many = server.rss()
    many_took = time.monotonic() - started - long_took
    during_p99, _ = bystander.p99()
    print(f"previews: resident {before / 1024:.0f} MiB before, {after_long / 1024:.0f} MiB after 120 previews of "
          f"10 MB addresses in {long_took:.1f} s (answers {long_answers}), {after_many / 1024:.0f} MiB after 12,000 "
          f"distinct 2,048-byte addresses in {many_took:.1f} s (answers {many_answers}); bystander p99 "
          f"{idle_p99:.1f} ms before, {during_p99:.1f} ms after")


class SilentHost:
    """Takes every connection and never answers on it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


def stalled(server):
    bystander = Bystander(server, "POST", "/api/v1/servers", '{"name":"Bystander"}')
    idle_p99, idle_statuses = bystander.p99()
    users = [server.register(f"waiter{i}", f"10.232.0.{i + 1}") for i in range(10)]
    answers, lock = {}, threading.Lock()

    def preview(i):
        body = f'{{"url":"http://silent.test/page-{i}"}}'
        start = time.monotonic()
        status, _ = server.exchange("POST", "/api/v1/link-preview", f"10.233.0.{i + 1}", body, users[i % 10],
                                    timeout=60)
        with lock:
            answers.setdefault(status, []).append(time.monotonic() - start)

    threads = [threading.Thread(target=preview, args=(i,)) for i in range(30)]
    [t.start() for t in threads]
    time.sleep(0.5)  # the previews reach the silent host (or the pool) first
    during_p99, during_statuses = bystander.p99()
    [t.join() for t in threads]
    summary = ", ".join(f"{len(times)} x {status} after {min(times):.1f}-{max(times):.1f} s"
                        for status, times in sorted(answers.items()))
    print(f"stalled: bystander p99 posting {idle_p99:.1f} ms idle {idle_statuses}, {during_p99:.1f} ms while 30 "
          f"previews wait on a silent host {during_statuses}; the previews: {summary}")


def downloads(server):
    token = server.register("downloader", "10.234.0.1")
    status, body = server.exchange("POST", "/api/v1/servers", "10.234.0.2", '{"name":"Files"}', token)
    server_id = body.split('"id":"')[1].split('"')[0]
    _, body = server.exchange("GET", f"/api/v1/servers/{server_id}/channels", "10.234.0.3", token=token)
    channel_id = next(part.split('"id":"')[1].split('"')[0] for part in body.split("},{") if '"name":"general"' in part)
    boundary = "faultsBoundary"
    size = 24 * 1024 * 1024
    form = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n'
            f'Content-Type: application/octet-stream\r\n\r\n').encode() + os.urandom(size) + \
        f'\r\n--{boundary}--\r\n'.encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
        s.sendall((f"POST /api/v1/channels/{channel_id}/upload HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                   f"x-forwarded-for: 10.234.0.4\r\nauthorization: Bearer {token}\r\n"
                   f"content-type: multipart/form-data; boundary={boundary}\r\ncontent-length: {len(form)}\r\n\r\n"
                   ).encode() + form)
        answer = read_all(s).decode(errors="replace")
    attachment_id = answer.split('"attachments":[{"id":"')[1].split('"')[0]
    bystander = Bystander(server)
    idle_p99, _ = bystander.p99()
    before = server.rss()
    held = []
    request = (f"GET /api/v1/attachments/{attachment_id} HTTP/1.1\r\nhost: x\r\n"
               f"authorization: Bearer {token}\r\n").encode()
    for i in range(100):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(request + f"x-forwarded-for: 10.235.0.{i + 1}\r\n\r\n".encode())
        held.append(s)

    def hold():
        time.sleep(5)

    peak = peak_during(server, hold)
    during_p99, statuses = bystander.p99()
    for s in held:
        s.close()
    print(f"downloads: resident {before / 1024:.0f} MiB before, peak {peak / 1024:.0f} MiB while 100 downloads of a "
          f"24 MiB file are never read; bystander p99 {idle_p99:.1f} ms idle, {during_p99:.1f} ms while held {statuses}")


def share(server):
    # Without a proxy in front the connection peer is the client; the bystander is another address,
    # on a route outside "/auth" so that its hundred requests stay within its address's limits.
    bystander = Bystander(server, target="/api/v1/servers", source="127.0.0.2")
    idle_p99, _ = bystander.p99()
    before = server.rss()
    held = []
    while len(held) < 30_000:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /api/v1/nope HTTP/1.1\r\nhost: x\r\n\r\n")
            if not s.recv(1):
                raise ConnectionError
        except OSError:
            s.close()
            break
        s.settimeout(None)
        held.append(s)
    held_rss = server.rss()
    during_p99, statuses = bystander.p99()
    for s in held:
        s.close()
    print(f"share: one address held {len(held)} connections before it was refused (resident {before / 1024:.0f} MiB "
          f"before, {held_rss / 1024:.0f} MiB then); another address: p99 {idle_p99:.1f} ms idle, {during_p99:.1f} ms "
          f"then, answers {statuses}")


def main():
    subprocess.run(["ninja", "-C", BUILD, "tovik-server", "bench_http_flood_client"], check=True, capture_output=True)
    rounds = {"tokenless": tokenless, "flood": flood, "idle": idle, "bodies": bodies, "previews": previews,
              "stalled": stalled, "downloads": downloads, "share": share}
    chosen = sys.argv[1:] or list(rounds)
    silent = None
    redirects = {}
    if "previews" in chosen or "stalled" in chosen:
        if not os.path.exists(os.path.join(HOOKS_BUILD, "build.ninja")):
            subprocess.run(["cmake", "-S", ROOT, "-B", HOOKS_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DTOVIK_BUILD_TESTS=OFF", "-DTOVIK_TEST_HOOKS=ON"], check=True, capture_output=True)
        subprocess.run(["ninja", "-C", HOOKS_BUILD, "tovik-server"], check=True, capture_output=True)
        closed = socket.socket()  # a port nothing listens on
        closed.bind(("127.0.0.1", 0))
        redirects["previews"] = f"refused.test=127.0.0.1:{closed.getsockname()[1]}"
        closed.close()
        silent = SilentHost()
        redirects["stalled"] = f"silent.test=127.0.0.1:{silent.port}"
    for name in chosen:
        # A fresh server for each round, so none inherits the last one's state.
        if name in redirects:
            server = Server(HOOKS_BUILD, env_extra={"TOVIK_TEST_HOST_REDIRECT": redirects[name]})
        else:
            server = Server(trust_proxy=name != "share")
        try:
            rounds[name](server)
        finally:
            server.stop()
    if silent:
        silent.close()


if __name__ == "__main__":
    main()
