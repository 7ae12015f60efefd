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
  lockout    100,400 password sign-ins with made-up names from 10,040 addresses (ten each, within
             every address's limit): what the owner of a real account then gets for his right
             password, and a bystander's p99 during the flood.
  crowd      100,000 requests from 100,000 addresses of one IPv6 /64 within a minute: what clients
             at addresses never seen before then get, and their p99.
  quickstart the quick start's serve.js in front of the server, set up as scripts/run.sh sets it
             up: one person reloading while a second signs in six times, then the first holding
             WebSocket upgrades until refused: the second person's answers and p99.
  starts     50,000 external sign-in starts from 5,000 addresses: their answers, and a bystander's
             p99 posting to a database route idle, during them and after.

  bench/http/faults.py [tokenless|flood|idle|bodies|previews|stalled|downloads|share|lockout|crowd|quickstart|starts ...]
  BENCH_SOURCE_DIR=<another checkout> bench/http/faults.py lockout ...   # its scripts and web/scripts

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
    # the flood are seen once before the limiter fills, as an ordinary client's would be (the crowd
    # round shows what an address never seen gets at the bound).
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

    def __init__(self, server, method="GET", target="/api/v1/auth/me", body="", source=None, name="bystander"):
        self.server, self.method, self.target, self.body, self.source = server, method, target, body, source
        self.token = server.register(name, "10.240.0.1")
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


SOURCE = os.environ.get("BENCH_SOURCE_DIR", ROOT)


def wrk_requests(server, count, request_lua, target, threads=4, connections=32, seconds=120):
    """Sends `count` requests with wrk, each thread its share, the n-th made by the Lua expression
    `request_lua` (n counts from 0 across threads), within `seconds` (wrk runs that long; a thread
    stops once its share is answered); the answers by status (404 is kept for the fillers)."""
    share = count // threads
    script = os.path.join(server.dir, "rounds.lua")
    with open(script, "w") as lua:
        lua.write(f"""
local threads_made, all = 0, {{}}
function setup(thread) thread:set("id", threads_made); threads_made = threads_made + 1; table.insert(all, thread) end
local sent, answered, counts = 0, 0, {{}}
function request()
  local n = id * {share} + sent
  sent = sent + 1
  if sent > {share} then return wrk.format("GET", "/api/v1/nothing") end
  return {request_lua}
end
function response(status)
  if status == 404 then return end  -- a filler sent after the thread's share, answered out of turn
  answered = answered + 1
  counts[status] = (counts[status] or 0) + 1
  local text = ""
  for k, v in pairs(counts) do text = text .. k .. "=" .. v .. "," end
  wrk.thread:set("counts", text)
  -- One thread's first answer can go missing in wrk; the fillers must not run on meanwhile.
  if answered >= {share} - 1 then wrk.thread:stop() end
end
function done()
  local total = {{}}
  for _, thread in ipairs(all) do
    for k, v in string.gmatch(thread:get("counts") or "", "(%d+)=(%d+),") do total[k] = (total[k] or 0) + tonumber(v) end
  end
  local text = ""
  for k, v in pairs(total) do text = text .. k .. "=" .. v .. " " end
  io.write("ANSWERS " .. text .. "\\n")
end
""")
    ran = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-s", script,
                          f"http://127.0.0.1:{server.port}{target}"], check=True, capture_output=True, text=True)
    line = next(l for l in ran.stdout.splitlines() if l.startswith("ANSWERS"))
    return dict(sorted((int(k), int(v)) for k, v in (item.split("=") for item in line.split()[1:])))


def in_background(work):
    """Starts `work` on a thread; the returned function waits for it and gives its result."""
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", work()))
    thread.start()
    return lambda: (thread.join(), result.get("value"))[1]


def lockout(server):
    server.exchange("POST", "/api/v1/auth/register", "10.220.0.1",
                    '{"username":"owner","email":"owner@example.com","password":"owner-password"}')
    bystander = Bystander(server)
    idle_p99, _ = bystander.p99()
    started = time.monotonic()
    # A little over the table's 100,000 keys, ten from each address.
    flood_answers = in_background(lambda: wrk_requests(
        server, 100_400,
        'wrk.format("POST", nil, {["content-type"] = "application/json", ["x-forwarded-for"] = '
        'string.format("10.%d.%d.%d", 100 + math.floor(n % 10040 / 250), n % 10040 % 250, 1)}, '
        'string.format(\'{"username":"nobody-%d","password":"wrong-password"}\', n))',
        "/api/v1/auth/login", seconds=45))
    time.sleep(1)
    during_p99, during = bystander.p99()
    answers = flood_answers()
    took = time.monotonic() - started
    owner = [server.exchange("POST", "/api/v1/auth/login", f"10.221.0.{i + 1}",
                             '{"username":"owner","password":"owner-password"}')[0] for i in range(3)]
    newcomer = server.register("newcomer", "10.222.0.1")
    fresh = server.exchange("POST", "/api/v1/auth/login", "10.222.0.2",
                            '{"username":"newcomer","password":"faults-password"}')[0]
    print(f"lockout: 100,400 sign-ins with made-up names from 10,040 addresses in {took:.1f} s, answers {answers}; "
          f"then the owner's right password from three new addresses: {owner}, a new account's: {fresh}; "
          f"bystander p99 {idle_p99:.1f} ms idle, {during_p99:.1f} ms during {during}")


def crowd(server):
    victims = Bystander(server, target="/api/v1/servers")  # each request from an address never seen
    started = time.monotonic()
    answers = wrk_requests(
        server, 100_000,
        'wrk.format("GET", nil, {["x-forwarded-for"] = string.format("2001:db8:1:2::%x:%x", '
        'math.floor(n / 65536), n % 65536)})', "/api/v1/auth/me", seconds=20)
    took = time.monotonic() - started
    p99, statuses = victims.p99(100)
    print(f"crowd: 100,000 requests from 100,000 addresses of one /64 in {took:.1f} s, answers {answers}; then "
          f"100 requests from addresses never seen: {statuses}, p99 {p99:.1f} ms")


def quick_start(server_build):
    """The server and serve.js in front of it as the checkout's run.sh starts them, the server with
    a descriptor limit of 256 (a connection share of 12): (web port, processes)."""
    common = open(os.path.join(SOURCE, "scripts", "run-common.sh")).read()
    trusts = "serve_quick_start" in common and "TRUST_PROXY=1" in common
    data = tempfile.mkdtemp(prefix="tovik-quick-")
    ports = []
    for _ in range(2):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        ports.append(probe.getsockname()[1])
        probe.close()
    api_port, web_port = ports
    env = dict(os.environ, JWT_SECRET="bench-secret", HOST="127.0.0.1", PORT=str(api_port),
               DATABASE_URL=f"sqlite:{data}/tovik.db?mode=rwc", UPLOADS_DIR=f"{data}/uploads")
    env.pop("TRUST_PROXY", None)
    if trusts:
        env["TRUST_PROXY"] = "1"
    import resource

    def small_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    log = open(os.path.join(data, "server.log"), "w+")
    server = subprocess.Popen([os.path.join(server_build, "server", "tovik-server")], env=env, stdout=log,
                              stderr=subprocess.STDOUT, preexec_fn=small_limit)
    web = subprocess.Popen(["node", os.path.join(SOURCE, "web", "scripts", "serve.js"), "--dir", data, "--host",
                            "127.0.0.1", "--port", str(web_port), "--api", f"http://127.0.0.1:{api_port}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", web_port), timeout=1):
                pass
            log.seek(0)
            if "listening on" in log.read():
                break
        except OSError:
            pass
        time.sleep(0.05)
    return web_port, trusts, (server, web), data


def through(web_port, source, method, target, body="", token=None):
    """One request through serve.js from the loopback address `source`: (status, body, ms)."""
    head = f"{method} {target} HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n"
    if token:
        head += f"authorization: Bearer {token}\r\n"
    if body:
        head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", web_port), timeout=10, source_address=(source, 0)) as s:
        s.sendall((head + "\r\n" + body).encode())
        raw = read_all(s)
    return parse_status(raw), raw.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"), (time.monotonic() - start)


def quickstart(_server):
    web_port, trusts, processes, data = quick_start(BUILD)
    ann, bob = "127.0.0.2", "127.0.0.3"
    try:
        for who, source in (("ann", ann), ("bob", bob)):
            through(web_port, source, "POST", "/api/v1/auth/register",
                    f'{{"username":"{who}","email":"{who}@example.com","password":"quick-password"}}')
        ann_reloads = {}
        bob_answers, bob_times = [], []
        for _ in range(6):
            for _ in range(3):  # ann reloads: each page load asks for a token
                status = through(web_port, ann, "POST", "/api/v1/auth/login",
                                 '{"username":"ann","password":"quick-password"}')[0]
                ann_reloads[status] = ann_reloads.get(status, 0) + 1
            status, _, took = through(web_port, bob, "POST", "/api/v1/auth/login",
                                      '{"username":"bob","password":"quick-password"}')
            bob_answers.append(status)
            bob_times.append(took)
        held = []
        refused = None
        while len(held) < 200:
            s = socket.create_connection(("127.0.0.1", web_port), timeout=5, source_address=(ann, 0))
            s.sendall(b"GET /api/v1/ws HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                      b"sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n")
            status = parse_status(s.recv(256))
            if status != 101:
                refused = status
                s.close()
                break
            held.append(s)
        s = socket.create_connection(("127.0.0.1", web_port), timeout=5, source_address=(bob, 0))
        s.sendall(b"GET /api/v1/ws HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                  b"sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n")
        bob_upgrade = parse_status(s.recv(256))
        s.close()
        for held_socket in held:
            held_socket.close()
        print(f"quickstart ({'server trusts serve.js' if trusts else 'server does not trust serve.js'}): while "
              f"ann signed in 18 times {dict(sorted(ann_reloads.items()))}, bob's six sign-ins answered {bob_answers} "
              f"(p99 {p99_ms(bob_times):.1f} ms); ann held {len(held)} WebSocket upgrades, then got "
              f"{refused or 'the connection closed unanswered'}; bob's upgrade then: "
              f"{bob_upgrade or 'the connection closed unanswered'}")
    finally:
        for process in processes:
            process.terminate()
            process.wait()
        shutil.rmtree(data, ignore_errors=True)


def starts(server):
    bystander = Bystander(server, "POST", "/api/v1/servers", '{"name":"Bystander"}')
    idle_p99, idle_statuses = bystander.p99()
    challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
    starter = Bystander(server, target=f"/api/v1/auth/oauth/steam?state=probe-state-0123456789&challenge={challenge}",
                        name="starter")
    start_idle_p99, _ = starter.p99()
    started = time.monotonic()
    answers = in_background(lambda: wrk_requests(
        server, 50_000,
        'wrk.format("GET", string.format("/api/v1/auth/oauth/steam?state=flood-state-%012d&challenge=' + challenge +
        '", n), {["x-forwarded-for"] = string.format("10.%d.%d.%d", 150 + math.floor(n % 5000 / 250), '
        'n % 5000 % 250, 7)})', "/api/v1/auth/oauth/steam", seconds=45))
    time.sleep(2)
    during_p99, during_statuses = bystander.p99()
    flood_answers = answers()
    took = time.monotonic() - started
    after_p99, after_statuses = bystander.p99(100)
    start_after_p99, start_after = starter.p99(100)
    print(f"starts: 50,000 sign-in starts from 5,000 addresses in {took:.1f} s, answers {flood_answers}; bystander "
          f"p99 posting {idle_p99:.1f} ms idle {idle_statuses}, {during_p99:.1f} ms during {during_statuses}, "
          f"{after_p99:.1f} ms after {after_statuses}; a start from a new address: p99 {start_idle_p99:.1f} ms idle, "
          f"{start_after_p99:.1f} ms after {start_after}")


def main():
    subprocess.run(["ninja", "-C", BUILD, "tovik-server", "bench_http_flood_client"], check=True, capture_output=True)
    rounds = {"tokenless": tokenless, "flood": flood, "idle": idle, "bodies": bodies, "previews": previews,
              "stalled": stalled, "downloads": downloads, "share": share, "lockout": lockout, "crowd": crowd,
              "quickstart": quickstart, "starts": starts}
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
        if name == "quickstart":
            rounds[name](None)  # starts its own server behind serve.js
            continue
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
