#!/usr/bin/env bash
# The web client's benchmarks in Chromium against the release chat server on loopback:
#   - message_list.mjs: scrolling back 1,000 messages in a 5,000-message channel, beside the same
#     history requests made bare from the same page; page costs; heap and document nodes;
#   - first_load.mjs: the scripts, fonts and other files fetched at first navigation.
# Builds tovik-server (release) and the web client (pointed at the bench's API port) first; a client
# built elsewhere is measured instead with WEB_BUILD=DIR (built with VITE_API_ORIGIN at that port).
# Environment: BENCH_BUILD_DIR (build-bench), API_PORT (39411), ROUNDS (3), WEB_BUILD, ONLY
# ("list" or "load" to run one of the two).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
port="${API_PORT:-39411}"
rounds="${ROUNDS:-3}"
only="${ONLY:-}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" tovik-server >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
web="${WEB_BUILD:-}"
if [[ -z "$web" ]]; then
  web="$work/web"
  [[ -d "$root/web/node_modules" ]] || (cd "$root/web" && npm ci --no-audit --no-fund >/dev/null)
  (cd "$root/web" && VITE_API_ORIGIN="http://127.0.0.1:$port" TOVIK_WEB_OUT="$web" npx vite build --logLevel warn >/dev/null)
fi

args=(--build "$web" --server "$build/server/tovik-server" --api-port "$port" --rounds "$rounds")
if [[ -z "$only" || "$only" == list ]]; then
  echo "== message list: scrolling back 1,000 of 5,000 messages"
  node "$root/bench/web/message_list.mjs" "${args[@]}"
fi
if [[ -z "$only" || "$only" == load ]]; then
  echo "== first load"
  node "$root/bench/web/first_load.mjs" "${args[@]}"
fi
