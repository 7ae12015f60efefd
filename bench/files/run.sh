#!/usr/bin/env bash
# Attachment upload and download through tovik-server beside the bare Beast sink, both driven by
# curl with the same bytes: 1 MiB and 25 MiB multipart bodies posted from 20 connections at once,
# then a 25 MiB attachment fetched by 20 connections at once, three rounds of sink and server in
# turn. Prints MB/s (10^6 bytes), p50 and p99 per request, and the peak resident memory during each
# run beside the bytes in flight (20 bodies) and above the run's start: the server's, and for the
# downloads the sink's too, since both stream the file from disk (what the uploads left allocated
# stays in the peak, so the growth is the downloads' own). Environment: CONNECTIONS (20),
# SMALL_COUNT (400), LARGE_COUNT (60), DOWNLOADS (80), ROUNDS (3, of the downloads).
# Needs curl and python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
connections="${CONNECTIONS:-20}"
small_count="${SMALL_COUNT:-400}"
large_count="${LARGE_COUNT:-60}"
downloads="${DOWNLOADS:-80}"
rounds="${ROUNDS:-3}"
server_port="${SERVER_PORT:-29111}"
sink_port="${SINK_PORT:-29112}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=ON >/dev/null
ninja -C "$build" tovik-server bench_files_sink_server >/dev/null

work="$(mktemp -d)"
mkdir -p "$work/uploads" "$work/sink"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

JWT_SECRET=bench-secret TRUST_PROXY=1 HOST=127.0.0.1 PORT="$server_port" \
  DATABASE_URL="sqlite:$work/tovik.db?mode=rwc" UPLOADS_DIR="$work/uploads" \
  "$build/server/tovik-server" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
"$build/bench/bench_files_sink_server" "$sink_port" "$work/sink" >"$work/sink.log" 2>&1 &
sink_pid=$!
pids+=("$sink_pid")
for _ in $(seq 100); do
  grep -q "Tovik server listening on" "$work/server.log" 2>/dev/null && grep -q listening "$work/sink.log" && break
  sleep 0.1
done

base="http://127.0.0.1:$server_port/api/v1"
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }
token="$(curl -s -X POST "$base/auth/register" -H 'content-type: application/json' -H 'x-forwarded-for: 10.250.0.1' \
  -d '{"username":"benchfiles","password":"bench-password-1","email":"files@example.com"}' | json 'v["token"]')"
server_id="$(curl -s -X POST "$base/servers" -H "authorization: Bearer $token" -H 'content-type: application/json' \
  -H 'x-forwarded-for: 10.250.0.2' -d '{"name":"Bench"}' | json 'v["id"]')"
channel_id="$(curl -s "$base/servers/$server_id/channels" -H "authorization: Bearer $token" -H 'x-forwarded-for: 10.250.0.3' |
  json '[c["id"] for c in v if c["name"]=="general"][0]')"

# A multipart body holding one file of `size` bytes (random), as a browser sends it.
boundary="----benchBoundary7MA4YWxkTrZu0gW"
make_body() {
  local size="$1" out="$2"
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="bench.bin"\r\n' "$boundary"
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    head -c "$size" /dev/urandom
    printf '\r\n--%s\r\nContent-Disposition: form-data; name="content"\r\n\r\n\r\n--%s--\r\n' "$boundary" "$boundary"
  } >"$out"
}
make_body $((1024 * 1024)) "$work/small.body"
# The largest file whose body fits the 26214400-byte limit together with its framing.
make_body $((26214400 - 512)) "$work/large.body"

# Resident set of a process as the command starts and its highest while it runs, in bytes.
peak_rss_during() {
  local pid="$1"
  shift
  local samples="$work/rss.$pid" start
  start="$(awk '/VmRSS/ {print $2 * 1024}' "/proc/$pid/status")"
  : >"$samples"
  (while kill -0 "$pid" 2>/dev/null; do awk '/VmRSS/ {print $2 * 1024}' "/proc/$pid/status" >>"$samples"; sleep 0.02; done) &
  local sampler=$!
  "$@"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  echo "$start $(sort -n "$samples" | tail -1)"
}

# count transfers, `connections` at a time; each line of the config is one transfer's options.
transfer() {
  local count="$1" config="$work/curl.cfg"
  shift
  : >"$config"
  for i in $(seq "$count"); do
    [[ $i -gt 1 ]] && echo "next" >>"$config"
    "$@" "$i" >>"$config"
  done
  local started ended
  started="$(date +%s.%N)"
  curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max "$connections" -K "$config" >"$work/times"
  ended="$(date +%s.%N)"
  echo "$started $ended" >"$work/wall"
}

report() {
  local name="$1" bytes="$2" peak="${3:-}"
  python3 - "$name" "$bytes" "$work/times" "$work/wall" "$peak" "$connections" <<'EOF'
import sys
name, each, times, wall, peak, connections = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])
rows = [line.split() for line in open(times) if line.strip()]
codes = {}
for _, code in rows: codes[code] = codes.get(code, 0) + 1
latencies = sorted(float(t) for t, _ in rows)
start, end = map(float, open(wall).read().split())
rate = len(rows) * each / (end - start) / 1e6
pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
line = f"{name:<34} {rate:9.1f} MB/s   p50 {pick(0.5):8.1f} ms   p99 {pick(0.99):8.1f} ms   statuses {codes}"
if peak:
    start, top = map(int, peak.split())
    flight = connections * each
    line += (f"\n{'':<34} peak RSS {top / 2**20:7.1f} MiB = {top / flight:.2f} x the {flight / 2**20:.0f} MiB in flight"
             f", {(top - start) / 2**20:.1f} MiB above its start")
print(line)
EOF
}

upload_to_server() {
  printf 'url = "%s/channels/%s/upload"\ndata-binary = "@%s"\nheader = "content-type: multipart/form-data; boundary=%s"\nheader = "expect:"\n' \
    "$base" "$channel_id" "$1" "$boundary"
  printf 'header = "authorization: Bearer %s"\nheader = "x-forwarded-for: 10.%d.%d.%d"\n' "$token" $(($2 / 65536 % 256 + 1)) $(($2 / 256 % 256)) $(($2 % 256))
  printf 'output = "/dev/null"\nwrite-out = "%%{time_total} %%{http_code}\\n"\n'
}
upload_to_sink() {
  printf 'url = "http://127.0.0.1:%s/upload"\ndata-binary = "@%s"\nheader = "content-type: multipart/form-data; boundary=%s"\nheader = "expect:"\n' \
    "$sink_port" "$1" "$boundary"
  printf 'output = "/dev/null"\nwrite-out = "%%{time_total} %%{http_code}\\n"\n'
}
download_from() {
  printf 'url = "%s"\nheader = "authorization: Bearer %s"\nheader = "x-forwarded-for: 10.%d.%d.%d"\n' "$1" "$token" \
    $(($2 / 65536 % 256 + 101)) $(($2 / 256 % 256)) $(($2 % 256))
  printf 'output = "/dev/null"\nwrite-out = "%%{time_total} %%{http_code}\\n"\n'
}
clear_stored() { rm -f "$work/uploads"/* "$work/sink"/*; }

echo "uploads: $connections connections; the server keeps files in its uploads folder, the sink in its own"
for size in small large; do
  count=$small_count
  [[ $size == large ]] && count=$large_count
  bytes=$(stat -c %s "$work/$size.body")
  transfer "$count" upload_to_sink "$work/$size.body"
  report "sink: $size body ($bytes B) x $count" "$bytes"
  clear_stored
  peak="$(peak_rss_during "$server_pid" transfer "$count" upload_to_server "$work/$size.body")"
  report "server: $size body ($bytes B) x $count" "$bytes" "$peak"
  clear_stored
done

# One 25 MiB attachment, fetched by every connection again and again.
file_size=$((26214400 - 512))
head -c "$file_size" /dev/urandom >"$work/download.bin"
make_body_from() {
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="download.bin"\r\n\r\n' "$boundary"
    cat "$1"
    printf '\r\n--%s--\r\n' "$boundary"
  } >"$2"
}
make_body_from "$work/download.bin" "$work/download.body"
attachment_id="$(curl -s "$base/channels/$channel_id/upload" -H "authorization: Bearer $token" -H 'x-forwarded-for: 10.250.0.4' \
  -H "content-type: multipart/form-data; boundary=$boundary" --data-binary "@$work/download.body" | json 'v["attachments"][0]["id"]')"
cp "$work/download.bin" "$work/sink/download.bin"
echo "downloads: $connections connections, $rounds rounds"
for _ in $(seq "$rounds"); do
  peak="$(peak_rss_during "$sink_pid" transfer "$downloads" download_from "http://127.0.0.1:$sink_port/download.bin")"
  report "sink: 25 MiB file x $downloads" "$file_size" "$peak"
  peak="$(peak_rss_during "$server_pid" transfer "$downloads" download_from "$base/attachments/$attachment_id")"
  report "server: 25 MiB attachment x $downloads" "$file_size" "$peak"
done
