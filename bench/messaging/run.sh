#!/usr/bin/env bash
# Builds tovik-server and bench_db (release), starts the server on loopback with one member, one
# server and three channels, and runs wrk against:
#   - POST a message to one channel from CONNECTIONS (50) connections: messages/s and p99, in ROUNDS
#     (3) rounds, each followed at once by the raw insert ceiling of bench_db (plain INSERTs, one per
#     BEGIN IMMEDIATE, on raw connections, 1 and 8 threads) on the same disk, so that every round's
#     ratio compares two figures measured under the same load of the machine;
#   - GET history pages of 50 on channels of 10,000 and 1,000,000 messages.
# The in-process comparison of a history page with a raw indexed SELECT is bench_messaging.
# Environment: DURATION (10s), THREADS (4), CONNECTIONS (50), ROUNDS (3), BENCH_BUILD_DIR, SERVER_PORT.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-50}"
rounds="${ROUNDS:-3}"
port="${SERVER_PORT:-39111}"
here="$root/bench/messaging"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=ON >/dev/null
ninja -C "$build" tovik-server bench_db >/dev/null

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

JWT_SECRET=bench-secret TRUST_PROXY=1 HOST=127.0.0.1 PORT="$port" \
  DATABASE_URL="sqlite:$work/tovik.db?mode=rwc" UPLOADS_DIR="$work/uploads" \
  "$build/server/tovik-server" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "Tovik server listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done

base="http://127.0.0.1:$port/api/v1"
json_field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -1; }
api() {
  local method="$1" path="$2" body="${3:-}"
  curl -s -X "$method" "$base$path" -H "authorization: Bearer ${token:-}" -H 'content-type: application/json' \
    -H "x-forwarded-for: 10.251.$((RANDOM % 250)).$((RANDOM % 250 + 1))" ${body:+-d "$body"}
}

token="$(api POST /auth/register '{"username":"benchuser","password":"bench-password-1","email":"bench@example.com"}' |
  json_field token)"
[[ -n "$token" ]] || { echo "could not register the benchmark user" >&2; exit 1; }
server_id="$(api POST /servers '{"name":"Bench"}' | json_field id)"
channel_id() { api POST "/servers/$server_id/channels" "{\"name\":\"$1\"}" | json_field id; }
post_channel="$(channel_id posts)"
small_channel="$(channel_id history-10k)"
large_channel="$(channel_id history-1m)"
user_id="$(api GET /auth/me | json_field id)"

seed() {
  sqlite3 "$work/tovik.db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
BEGIN IMMEDIATE;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at)
SELECT '$1-' || i, '$1', '$user_id', 'message number ' || i, '', i, '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at)
SELECT 'r-' || id, id, channel_id, '$user_id', 'x', created_at FROM messages WHERE channel_id = '$1' AND sequence % 10 = 0;
COMMIT;
SQL
}
echo "seeding 10,000 and 1,000,000 messages..."
seed "$small_channel" 10000
seed "$large_channel" 1000000

declare -A rates
run() {
  local name="$1" script="$2" url="$3"
  shift 3
  local out rps p50 p99 non2xx
  out="$(env "$@" wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$script" "$url")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  rates[$name]="$rps"
  printf '%-34s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$name" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

# The raw ceiling in a folder of its own beside the server's database: the server stays up meanwhile,
# idle. Prints the 8-thread rate (the 1-thread one when that failed) as a plain number of inserts/s,
# and which one it is.
ceiling() {
  local out rate1 rate8
  mkdir -p "$work/ceiling"
  out="$(TOVIK_BENCH_DIR="$work/ceiling" "$build/bench/bench_db" --benchmark_filter='BM_RawInsertCeiling' \
    --benchmark_min_time=2 2>&1 || true)"
  rate_of() {
    awk -v name="$1" '$1 == name {for (i = 1; i <= NF; i++) if ($i ~ /items_per_second=/) {sub("items_per_second=", "", $i); print $i}}' \
      <<<"$out"
  }
  rate1="$(rate_of BM_RawInsertCeiling/real_time/threads:1)"
  rate8="$(rate_of BM_RawInsertCeiling/real_time/threads:8)"
  echo "  raw insert ceiling: ${rate1:-failed} (1 thread), ${rate8:-failed} (8 threads)" >&2
  awk -v c="${rate8:-$rate1}" -v which="${rate8:+8 threads}" 'BEGIN { sub(/\/s$/, "", c); m = 1;
    if (c ~ /k$/) m = 1000; if (c ~ /M$/) m = 1000000; sub(/[kM]$/, "", c);
    printf "%.0f %s\n", c * m, which == "" ? "1 thread" : which }'
}

for round in $(seq "$rounds"); do
  echo "round $round ($(uptime | sed 's/.*load average/load average/'))"
  run "POST message (one channel)" "$here/post.lua" "$base/" BENCH_TOKEN="$token" BENCH_PATH="/api/v1/channels/$post_channel/messages"
  read -r raw which < <(ceiling)
  awk -v a="${rates[POST message (one channel)]}" -v c="$raw" -v which="$which" 'BEGIN {
    if (c + 0 > 0) printf "  POST end to end: %.0f%% of the raw insert ceiling (%s)\n", 100 * a / c, which }'
done
sent="$(sqlite3 "$work/tovik.db" "SELECT COUNT(*), COUNT(DISTINCT sequence), MAX(sequence) FROM messages WHERE channel_id = '$post_channel'")"
echo "stored messages, distinct sequences, highest sequence: $sent"
run "GET history page, 10k channel" "$root/bench/http/rotate.lua" "$base/channels/$small_channel/messages?limit=50" \
  BENCH_TOKEN="$token"
run "GET history page, 1M channel" "$root/bench/http/rotate.lua" "$base/channels/$large_channel/messages?limit=50" \
  BENCH_TOKEN="$token"
