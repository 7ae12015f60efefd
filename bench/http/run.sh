#!/usr/bin/env bash
# Builds tovik-server and the bare Beast server (release), starts both on loopback and runs wrk
# against: an authenticated GET, a 404, a CORS preflight, and the bare server's "hello". Prints
# requests/s and latency percentiles for each, and the authenticated route's share of the bare
# server's rate. Environment: DURATION (10s), THREADS (4), CONNECTIONS (64).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"
server_port="${SERVER_PORT:-29101}"
bare_port="${BARE_PORT:-29102}"
lua="$root/bench/http/rotate.lua"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=ON >/dev/null
ninja -C "$build" tovik-server bench_http_bare_server

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

JWT_SECRET=bench-secret TRUST_PROXY=1 HOST=127.0.0.1 PORT="$server_port" \
  DATABASE_URL="sqlite:$work/tovik.db?mode=rwc" UPLOADS_DIR="$work/uploads" \
  "$build/server/tovik-server" >"$work/server.log" 2>&1 &
pids+=($!)
"$build/bench/bench_http_bare_server" "$bare_port" >"$work/bare.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Tovik server listening on" "$work/server.log" 2>/dev/null && grep -q listening "$work/bare.log" && break
  sleep 0.1
done

base="http://127.0.0.1:$server_port/api/v1"
answer="$(curl -s -X POST "$base/auth/register" -H 'content-type: application/json' -H 'x-forwarded-for: 10.250.0.1' \
  -d '{"username":"benchuser","password":"bench-password-1","email":"bench@example.com"}')"
token="$(printf '%s' "$answer" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
if [[ -z "$token" ]]; then
  echo "could not register the benchmark user: $answer" >&2
  exit 1
fi
auth_status="$(curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer $token" -H 'x-forwarded-for: 10.250.0.2' \
  "$base/users/me/settings")"
echo "GET /users/me/settings answers $auth_status"

declare -A rates
run() {
  local name="$1" url="$2"
  shift 2
  local out
  out="$(env "$@" wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$lua" "$url")"
  local rps p50 p90 p99 non2xx
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  rates[$name]="$rps"
  printf '%-28s %12s req/s   p50 %8s   p90 %8s   p99 %8s   non-2xx %s\n' "$name" "$rps" "$p50" "$p90" "$p99" "${non2xx:-0}"
}

run "bare hello" "http://127.0.0.1:$bare_port/"
run "GET /users/me/settings" "$base/users/me/settings" BENCH_TOKEN="$token"
run "GET 404" "$base/no-such-route"
run "OPTIONS preflight" "$base/servers" BENCH_METHOD=OPTIONS BENCH_ORIGIN=http://localhost:5173

awk -v a="${rates[GET /users/me/settings]}" -v b="${rates[bare hello]}" \
  'BEGIN { printf "authenticated route: %.0f%% of the bare server\n", 100 * a / b }'
