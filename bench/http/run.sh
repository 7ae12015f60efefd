#!/usr/bin/env bash
# Builds tovik-server and the bare Beast server (release), starts both on loopback and runs wrk, in
# ROUNDS (3) rounds, against: the bare server's "hello", the authenticated GET /auth/me and
# GET /users/me/settings, a 404 and a CORS preflight. Prints requests/s, the server's CPU time per
# request, the worst p99 latency and the answers that were not 2xx for each, and each route's rate
# and CPU per request beside the bare server's in the same round.
#
# GET /auth/me is also counted by the sign-in limit (10 a minute per address), so its requests come
# from ADDRESSES (98,304) client addresses in turn, and every slice starts a fresh server, so the
# limits start empty and no answer is a 429 (the non-2xx column says so): a machine that answers
# more than 10 x ADDRESSES requests in one server's life would otherwise be measured partly on
# refusals.
#
# Environment: DURATION (12s), SLICES (4), THREADS (4), CONNECTIONS (64), ROUNDS (3), ADDRESSES,
# TOVIK_SERVER_BIN (another tovik-server than the one built here), BENCH_BUILD_DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${DURATION:-12s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"
rounds="${ROUNDS:-3}"
addresses="${ADDRESSES:-98304}"
server_port="${SERVER_PORT:-29101}"
bare_port="${BARE_PORT:-29102}"
lua="$root/bench/http/rotate.lua"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=ON >/dev/null
ninja -C "$build" tovik-server bench_http_bare_server
server_bin="${TOVIK_SERVER_BIN:-$build/server/tovik-server}"

work="$(mktemp -d)"
server_pid=""
bare_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n "$bare_pid" ]] && kill "$bare_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  : >"$work/server.log"
  JWT_SECRET=bench-secret TRUST_PROXY=1 HOST=127.0.0.1 PORT="$server_port" \
    DATABASE_URL="sqlite:$work/tovik.db?mode=rwc" UPLOADS_DIR="$work/uploads" \
    "$server_bin" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "Tovik server listening on" "$work/server.log" 2>/dev/null && return
    sleep 0.05
  done
  echo "tovik-server did not start" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

"$build/bench/bench_http_bare_server" "$bare_port" >"$work/bare.log" 2>&1 &
bare_pid=$!
start_server
for _ in $(seq 100); do
  grep -q listening "$work/bare.log" && break
  sleep 0.05
done

base="http://127.0.0.1:$server_port/api/v1"
# The set-up requests come from addresses outside the rotated range.
answer="$(curl -s -X POST "$base/auth/register" -H 'content-type: application/json' -H 'x-forwarded-for: 10.250.0.1' \
  -d '{"username":"benchuser","password":"bench-password-1","email":"bench@example.com"}')"
token="$(printf '%s' "$answer" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
if [[ -z "$token" ]]; then
  echo "could not register the benchmark user: $answer" >&2
  exit 1
fi
for route in auth/me users/me/settings; do
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $token" -H 'x-forwarded-for: 10.250.0.2' \
    "$base/$route")"
  echo "GET /$route answers $status"
done

# CPU time (user and system, in clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second="$(getconf CLK_TCK)"

# Each route of a round runs in SLICES (4) slices of DURATION / SLICES, taken in turn with the bare
# server's, so that load from elsewhere on the machine falls on both alike; the figures add the
# slices up (p99: the worst slice's).
declare -A requests elapsed ticks failures worst_p99
measure() {
  local name="$1" pid="$2" url="$3"
  shift 3
  local out before after
  before="$(cpu_ticks "$pid")"
  out="$(env BENCH_THREADS="$threads" BENCH_ADDRESSES="$addresses" "$@" \
    wrk -t"$threads" -c"$connections" -d"$slice" --latency -s "$lua" "$url")"
  after="$(cpu_ticks "$pid")"
  requests[$name]=$(( ${requests[$name]:-0} + $(awk '/requests in/ {print $1}' <<<"$out") ))
  elapsed[$name]="$(awk -v a="${elapsed[$name]:-0}" '/requests in/ {sub(/s,$/, "", $4); print a + $4}' <<<"$out")"
  ticks[$name]=$(( ${ticks[$name]:-0} + after - before ))
  failures[$name]=$(( ${failures[$name]:-0} + $(awk '/Non-2xx/ {print $5} END {print 0}' <<<"$out" | head -1) ))
  worst_p99[$name]="$(awk -v w="${worst_p99[$name]:-0us}" 'function us(t) { if (t ~ /ms$/) return t * 1000; if (t ~ /us$/) return t + 0; return t * 1e6 }
    $1 == "99%" { print (us($2) > us(w) ? $2 : w) }' <<<"$out")"
}
report() {
  local name="$1"
  awk -v name="$name" -v n="${requests[$name]}" -v s="${elapsed[$name]}" -v t="${ticks[$name]}" -v hz="$ticks_per_second" \
    -v bn="${requests[bare hello]}" -v bs="${elapsed[bare hello]}" -v bt="${ticks[bare hello]}" \
    -v p99="${worst_p99[$name]}" -v failed="${failures[$name]}" 'BEGIN {
      rate = n / s; cpu = 1e6 * t / hz / n; printf "%-24s %10.0f req/s  %6.1f us CPU/request  p99 %8s  non-2xx %d\n", name, rate, cpu, p99, failed
      if (name != "bare hello") printf "  %s: %.1f%% of the bare server'"'"'s rate, %.2f times its CPU per request\n", name,
        100 * rate / (bn / bs), cpu / (1e6 * bt / hz / bn) }'
}
slices="${SLICES:-4}"
slice="$(awk -v d="${duration%s}" -v n="$slices" 'BEGIN { printf "%gs", d / n }')"

for round in $(seq "$rounds"); do
  echo "-- round $round"
  [[ "$round" -gt 1 ]] && start_server
  requests=(); elapsed=(); ticks=(); failures=(); worst_p99=()
  for slice_number in $(seq "$slices"); do
    if [[ "$slice_number" -gt 1 ]]; then stop_server; start_server; fi
    measure "bare hello" "$bare_pid" "http://127.0.0.1:$bare_port/"
    measure "GET /auth/me" "$server_pid" "$base/auth/me" BENCH_TOKEN="$token"
    measure "GET /users/me/settings" "$server_pid" "$base/users/me/settings" BENCH_TOKEN="$token"
  done
  measure "GET 404" "$server_pid" "$base/no-such-route"
  measure "OPTIONS preflight" "$server_pid" "$base/servers" BENCH_METHOD=OPTIONS BENCH_ORIGIN=http://localhost:5173
  for name in "bare hello" "GET /auth/me" "GET /users/me/settings" "GET 404" "OPTIONS preflight"; do report "$name"; done
  stop_server
done
