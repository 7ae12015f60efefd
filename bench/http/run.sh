#!/usr/bin/env bash
# Builds tovik-server and the bare Beast server (release), starts both on loopback and runs wrk, in
# ROUNDS (3) rounds, against: the bare server's "hello", the authenticated GET /auth/me and
# GET /users/me/settings, a 404 and a CORS preflight. Prints requests/s, latency percentiles, the
# server's CPU time per request and the answers that were not 2xx for each, and each authenticated
# route's rate and CPU per request beside the bare server's in the same round.
#
# GET /auth/me is also counted by the sign-in limit (10 a minute per address), so its requests come
# from ADDRESSES (98,304) client addresses in turn; every round starts a fresh server, so the
# limits start empty and no answer is a 429 (the non-2xx column says so).
#
# Environment: DURATION (10s), THREADS (4), CONNECTIONS (64), ROUNDS (3), ADDRESSES,
# TOVIK_SERVER_BIN (another tovik-server than the one built here), BENCH_BUILD_DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${DURATION:-10s}"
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

declare -A rates cpu
run() {
  local name="$1" pid="$2" url="$3"
  shift 3
  local out before after
  before="$(cpu_ticks "$pid")"
  out="$(env BENCH_THREADS="$threads" BENCH_ADDRESSES="$addresses" "$@" \
    wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$lua" "$url")"
  after="$(cpu_ticks "$pid")"
  local rps requests p50 p90 p99 non2xx
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  rates[$name]="$rps"
  cpu[$name]="$(awk -v t="$((after - before))" -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.1f", 1e6 * t / hz / n }')"
  printf '%-24s %11s req/s  p50 %8s  p90 %8s  p99 %8s  %6s us CPU/request  non-2xx %s\n' "$name" "$rps" "$p50" \
    "$p90" "$p99" "${cpu[$name]}" "${non2xx:-0}"
}
share() {
  awk -v name="$1" -v a="${rates[$1]}" -v b="${rates[bare hello]}" -v ca="${cpu[$1]}" -v cb="${cpu[bare hello]}" \
    'BEGIN { printf "%s: %.1f%% of the bare server'"'"'s rate, %.2f times its CPU per request\n", name, 100 * a / b, ca / cb }'
}

for round in $(seq "$rounds"); do
  echo "-- round $round"
  [[ "$round" -gt 1 ]] && start_server
  run "bare hello" "$bare_pid" "http://127.0.0.1:$bare_port/"
  run "GET /auth/me" "$server_pid" "$base/auth/me" BENCH_TOKEN="$token"
  run "GET /users/me/settings" "$server_pid" "$base/users/me/settings" BENCH_TOKEN="$token"
  run "GET 404" "$server_pid" "$base/no-such-route"
  run "OPTIONS preflight" "$server_pid" "$base/servers" BENCH_METHOD=OPTIONS BENCH_ORIGIN=http://localhost:5173
  share "GET /auth/me"
  share "GET /users/me/settings"
  stop_server
done
