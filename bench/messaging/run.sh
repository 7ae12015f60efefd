#!/usr/bin/env bash
# Builds tovik-server, bench_db and the select server (release), starts the server on loopback with
# one member, one server and three channels, and runs wrk, in ROUNDS (3) rounds, against:
#   - POST a message to one channel from CONNECTIONS (50) connections, followed at once by the raw
#     insert ceiling of bench_db (plain INSERTs, one per BEGIN IMMEDIATE, on raw connections) from 8
#     threads on the same disk; and from one connection posting in sequence, in SLICES turns with the
#     1-thread ceiling; so that every round's ratio compares figures measured under the same load of
#     the machine. Beside the lone poster each slice also times what a post cannot do without: the
#     same insert through the server's pool (bench_db's BM_InsertMessageWithSequence, 1 thread) and
#     one authenticated round trip (GET /auth/me from one connection); their times added give the
#     fastest a post could be with the commit and the HTTP exchange it has today;
#   - GET history pages of 50 on channels of 10,000 and 1,000,000 messages, whose replies,
#     reactions, attachments, pins and polls grow with them (seed_channel.sql), each beside the
#     select server: the page's own indexed SELECT through SQLite's C API on the same file, answered
#     as JSON by a bare Beast server. Requests/s and the server's CPU time per request, and their
#     ratios to the select server's, slice by slice in turn (SLICES, 2) so that load from elsewhere
#     falls on both alike; and the 1,000,000-message page's CPU per request over the 10,000's.
# The in-process comparison of a history page with a raw indexed SELECT is bench_messaging.
# Environment: DURATION (10s), THREADS (4), CONNECTIONS (50), ROUNDS (3), SLICES (2), BENCH_BUILD_DIR,
# SERVER_PORT, SELECT_PORT, TOVIK_SERVER_BIN (another tovik-server than the one built here).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-50}"
rounds="${ROUNDS:-3}"
slices="${SLICES:-2}"
port="${SERVER_PORT:-39111}"
select_port="${SELECT_PORT:-39112}"
here="$root/bench/messaging"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=ON >/dev/null
ninja -C "$build" tovik-server bench_db bench_messaging_select_server >/dev/null
server_bin="${TOVIK_SERVER_BIN:-$build/server/tovik-server}"

work="$(mktemp -d)"
pid=""
select_pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  [[ -n "$select_pid" ]] && kill "$select_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

JWT_SECRET=bench-secret TRUST_PROXY=1 HOST=127.0.0.1 PORT="$port" \
  DATABASE_URL="sqlite:$work/tovik.db?mode=rwc" UPLOADS_DIR="$work/uploads" \
  "$server_bin" >"$work/server.log" 2>&1 &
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
  { echo "PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE;"
    sed -e "s/@CHANNEL@/$1/g" -e "s/@SIZE@/$2/g" -e "s/@VIEWER@/$user_id/g" "$here/seed_channel.sql"
    echo "COMMIT;"
  } | sqlite3 "$work/tovik.db" >/dev/null
}
echo "seeding 10,000 and 1,000,000 messages with their details..."
seed "$small_channel" 10000
seed "$large_channel" 1000000

declare -A rates
# run NAME SCRIPT URL THREADS CONNECTIONS DURATION [VAR=VALUE...]: one wrk run; its rate goes to
# rates[NAME], its CPU time per request of PID (when given as CPU_PID=...) to cpu[NAME].
declare -A cpu
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second="$(getconf CLK_TCK)"
run() {
  local name="$1" script="$2" url="$3" wrk_threads="$4" wrk_connections="$5" wrk_duration="$6"
  shift 6
  local out rps p50 p99 non2xx requests cpu_pid="" before=0 after=0
  for setting in "$@"; do [[ "$setting" == CPU_PID=* ]] && cpu_pid="${setting#CPU_PID=}"; done
  [[ -n "$cpu_pid" ]] && before="$(cpu_ticks "$cpu_pid")"
  out="$(env "$@" BENCH_THREADS="$wrk_threads" wrk -t"$wrk_threads" -c"$wrk_connections" -d"$wrk_duration" --latency \
    -s "$script" "$url")"
  [[ -n "$cpu_pid" ]] && after="$(cpu_ticks "$cpu_pid")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  rates[$name]="$rps"
  local cpu_text=""
  if [[ -n "$cpu_pid" ]]; then
    cpu[$name]="$(awk -v t="$((after - before))" -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.1f", 1e6 * t / hz / n }')"
    cpu_text="   ${cpu[$name]} us CPU/request"
  fi
  printf '%-40s %10s req/s   p50 %8s   p99 %8s   non-2xx %s%s\n' "$name" "$rps" "$p50" "$p99" "${non2xx:-0}" "$cpu_text"
}

# The raw ceiling in a folder of its own beside the server's database: the server stays up meanwhile,
# idle. ceiling THREADS SECONDS runs it from THREADS (1 or 8) threads for about SECONDS and prints the
# rate as a plain number of inserts/s ("0" for a run that failed).
ceiling() { insert_rate BM_RawInsertCeiling "$@"; }
# insert_rate BENCHMARK THREADS SECONDS: the same for another of bench_db's insert benchmarks.
insert_rate() {
  local out rate name="$1/real_time/threads:$2"
  mkdir -p "$work/ceiling"
  out="$(TOVIK_BENCH_DIR="$work/ceiling" "$build/bench/bench_db" \
    --benchmark_filter="$name\$" --benchmark_min_time="$3" 2>&1 || true)"
  rate="$(awk -v name="$name" '$1 == name {
    for (i = 1; i <= NF; i++) if ($i ~ /items_per_second=/) {
      c = $i; sub("items_per_second=", "", c); sub(/\/s$/, "", c); m = 1
      if (c ~ /k$/) m = 1000; if (c ~ /M$/) m = 1000000; sub(/[kM]$/, "", c); printf "%.0f\n", c * m }}' <<<"$out")"
  echo "${rate:-0}"
}
percent_of() {
  awk -v a="$1" -v c="$2" -v what="$3" 'BEGIN { if (c + 0 > 0) printf "  %s: %.0f%% of the raw insert ceiling\n", what, 100 * a / c
    else printf "  %s: the raw insert ceiling failed\n", what }'
}

post_path="/api/v1/channels/$post_channel/messages"
lone_slice="$(awk -v d="${duration%s}" -v n="$slices" 'BEGIN { printf "%g", d / n }')"
for round in $(seq "$rounds"); do
  echo "round $round ($(uptime | sed 's/.*load average/load average/'))"
  run "POST message, $connections connections" "$here/post.lua" "$base/" "$threads" "$connections" "$duration" \
    BENCH_TOKEN="$token" BENCH_PATH="$post_path"
  raw8="$(ceiling 8 2)"
  echo "  raw insert ceiling, 8 threads: $raw8 inserts/s"
  percent_of "${rates[POST message, $connections connections]}" "$raw8" "POST from $connections connections (8 threads)"
  # The lone poster and the 1-thread ceiling take turns in SLICES slices, since a commit's time is
  # mostly the disk's, which other work on the machine shares unevenly.
  lone_requests=0; lone_seconds=0; raw1_sum=0; pooled1_sum=0; trip_sum=0
  for _ in $(seq "$slices"); do
    out="$(env BENCH_TOKEN="$token" BENCH_PATH="$post_path" wrk -t1 -c1 -d"${lone_slice}s" -s "$here/post.lua" "$base/")"
    lone_requests=$(( lone_requests + $(awk '/requests in/ {print $1}' <<<"$out") ))
    lone_seconds="$(awk -v a="$lone_seconds" '/requests in/ {sub(/s,$/, "", $4); print a + $4}' <<<"$out")"
    raw1_sum=$(( raw1_sum + $(ceiling 1 "$lone_slice") ))
    pooled1_sum=$(( pooled1_sum + $(insert_rate BM_InsertMessageWithSequence 1 "$lone_slice") ))
    out="$(env BENCH_TOKEN="$token" BENCH_THREADS=1 wrk -t1 -c1 -d"${lone_slice}s" -s "$root/bench/http/rotate.lua" \
      "$base/auth/me")"
    trip_sum="$(awk -v a="$trip_sum" '/Requests\/sec/ {printf "%.0f", a + $2}' <<<"$out")"
  done
  lone_rate="$(awk -v n="$lone_requests" -v s="$lone_seconds" 'BEGIN { printf "%.1f", n / s }')"
  raw1="$(awk -v sum="$raw1_sum" -v n="$slices" 'BEGIN { printf "%.0f", sum / n }')"
  printf '%-40s %10s req/s\n' "POST message, one connection" "$lone_rate"
  echo "  raw insert ceiling, 1 thread: $raw1 inserts/s"
  percent_of "$lone_rate" "$raw1" "lone POST in sequence (1 thread)"
  # Microseconds per post, per insert and per round trip; the bound is the pooled insert and the
  # round trip one after the other.
  awk -v post="$lone_rate" -v raw="$raw1" -v pooled="$((pooled1_sum / slices))" -v trip="$((trip_sum / slices))" 'BEGIN {
    if (post + 0 == 0 || raw + 0 == 0 || pooled + 0 == 0 || trip + 0 == 0) { print "  (a time for the bound is missing)"; exit }
    bound = 1e6 / pooled + 1e6 / trip
    printf "  one post %.0f us; raw insert %.0f us; pooled insert %.0f us (%.0f%% of the raw rate); GET /auth/me %.0f us\n",
      1e6 / post, 1e6 / raw, 1e6 / pooled, 100 * pooled / raw, 1e6 / trip
    printf "  pooled insert + round trip: %.0f us, %.0f%% of the raw rate at best; the post spends %.0f us beyond it\n",
      bound, 100 * (1e6 / raw) / bound, 1e6 / post - bound }'
done
sent="$(sqlite3 "$work/tovik.db" "SELECT COUNT(*), COUNT(DISTINCT sequence), MAX(sequence) FROM messages WHERE channel_id = '$post_channel'")"
echo "stored messages, distinct sequences, highest sequence: $sent"

# The select server reads the server's file; it starts once the seed is in.
"$build/bench/bench_messaging_select_server" "$select_port" "$work/tovik.db" >"$work/select.log" 2>&1 &
select_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/select.log" 2>/dev/null && break
  sleep 0.05
done
for channel in "$small_channel" "$large_channel"; do
  status="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$select_port/$channel")"
  [[ "$status" == 200 ]] || { echo "the select server answers $status" >&2; exit 1; }
done

slice="$(awk -v d="${duration%s}" -v n="$slices" 'BEGIN { printf "%gs", d / n }')"
declare -A total_requests total_seconds total_ticks
# One slice of one side: its requests, seconds and CPU ticks are added to the totals of NAME.
history_slice() {
  local name="$1" pid="$2" url="$3" out before after
  before="$(cpu_ticks "$pid")"
  out="$(env BENCH_TOKEN="$token" BENCH_THREADS="$threads" wrk -t"$threads" -c"$connections" -d"$slice" \
    -s "$root/bench/http/rotate.lua" "$url")"
  after="$(cpu_ticks "$pid")"
  total_requests[$name]=$(( ${total_requests[$name]:-0} + $(awk '/requests in/ {print $1}' <<<"$out") ))
  total_seconds[$name]="$(awk -v a="${total_seconds[$name]:-0}" '/requests in/ {sub(/s,$/, "", $4); print a + $4}' <<<"$out")"
  total_ticks[$name]=$(( ${total_ticks[$name]:-0} + after - before ))
  if awk '/Non-2xx/ {found = 1} END {exit !found}' <<<"$out"; then echo "  $name: answers that were not 2xx" >&2; fi
}
history_cpu() {
  awk -v t="${total_ticks[$1]}" -v hz="$ticks_per_second" -v n="${total_requests[$1]}" 'BEGIN { printf "%.1f", 1e6 * t / hz / n }'
}
history_rate() { awk -v n="${total_requests[$1]}" -v s="${total_seconds[$1]}" 'BEGIN { printf "%.0f", n / s }'; }

for round in $(seq "$rounds"); do
  echo "history round $round ($(uptime | sed 's/.*load average/load average/'))"
  total_requests=(); total_seconds=(); total_ticks=()
  for size in 10k 1M; do
    channel="$small_channel"; [[ "$size" == 1M ]] && channel="$large_channel"
    for _ in $(seq "$slices"); do
      history_slice "select $size" "$select_pid" "http://127.0.0.1:$select_port/$channel"
      history_slice "page $size" "$pid" "$base/channels/$channel/messages?limit=50"
    done
    printf '  %s channel: select %s req/s, %s us CPU/request; page %s req/s, %s us CPU/request\n' "$size" \
      "$(history_rate "select $size")" "$(history_cpu "select $size")" "$(history_rate "page $size")" "$(history_cpu "page $size")"
    awk -v p="$(history_cpu "page $size")" -v s="$(history_cpu "select $size")" -v pr="$(history_rate "page $size")" \
      -v sr="$(history_rate "select $size")" -v size="$size" 'BEGIN {
      printf "  %s channel: the page costs %.2f times the select'"'"'s CPU per request, at %.0f%% of its rate\n", size, p / s, 100 * pr / sr }'
  done
  awk -v large="$(history_cpu "page 1M")" -v small="$(history_cpu "page 10k")" 'BEGIN {
    printf "  the 1,000,000-message page costs %.2f times the 10,000-message one per request\n", large / small }'
done
