# Sourced by run.sh and run-desktop.sh.

# `configure_build ON|OFF` configures the release build folder "build" when it is new, or was
# configured with the desktop host the other way (run.sh builds the server alone, run-desktop.sh the
# host too). Otherwise ninja configures it again by itself when a CMake file changed. The libraries'
# outside headers are precompiled once (TOVIK_PCH), which a build without a compiler cache gains from.
configure_build() {
  local desktop="$1"
  if [[ ! -f build/build.ninja ]] || ! grep -qx "TOVIK_DESKTOP:BOOL=${desktop}" build/CMakeCache.txt; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_DESKTOP="${desktop}" \
      -DTOVIK_PCH=ON
  fi
}

# `build_target NAME` builds one target of "build"; TOVIK_BUILD_JOBS limits the parallel jobs (on
# a machine shared with others).
build_target() {
  ninja -C build ${TOVIK_BUILD_JOBS:+-j"${TOVIK_BUILD_JOBS}"} "$1"
}

# `start_local_outbox FOLDER` starts the local mail outbox
# (web/scripts/outbox.js) on loopback with a key made for this run, keeping mails in FOLDER, adds
# its process id to the caller's `children` and points the chat server at it (RESEND_API_URL and
# RESEND_API_KEY). The caller starts it only when no real e-mail API key is set.
start_local_outbox() {
  local folder="$1"
  mkdir -p "$folder"
  chmod 700 "$folder"
  rm -f "$folder/.address"
  local key
  key="$(openssl rand -hex 24)"
  # The key goes through the environment, so no process list shows it.
  TOVIK_OUTBOX_KEY="$key" node web/scripts/outbox.js --dir "$folder" --shown-dir "$folder/" \
    --address-file "$folder/.address" &
  children+=($!)
  local _
  for _ in $(seq 50); do
    [[ -s "$folder/.address" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$folder/.address" ]]; then
    echo "the local mail outbox did not start" >&2
    return 1
  fi
  RESEND_API_URL="$(cat "$folder/.address")"
  RESEND_API_KEY="$key"
  export RESEND_API_URL RESEND_API_KEY
  echo "Mail is not configured: mails are kept in $folder/ and their codes are printed here (set RESEND_API_KEY to send real mail)"
}

# `serve_quick_start SERVER WEB_DIR WEB_PORT` runs the chat server SERVER (on $HOST:$PORT) behind
# web/scripts/serve.js, which serves WEB_DIR at http://localhost:WEB_PORT and passes everything under
# "/api/" (the gateway too) to the chat server. serve.js appends each browser's address to
# x-forwarded-for, and the chat server trusts it (TRUST_PROXY=1): every person is then counted under
# his own address by the general and sign-in limits and by the share of gateway connections, where
# otherwise all of them would be one client, serve.js. The chat server's own port must therefore be
# reachable through serve.js only (HOST on loopback, as by default), since a client there could name
# any address. serve.js is added to the caller's `children`; the chat server runs in the foreground.
serve_quick_start() {
  local server="$1" web_dir="$2" web_port="$3"
  local api_host="$HOST"
  [[ "$api_host" == "0.0.0.0" || "$api_host" == "::" ]] && api_host=127.0.0.1
  case "$HOST" in
    127.* | localhost | ::1) ;;
    *) echo "warning: HOST=$HOST exposes the chat server's port beside serve.js; it trusts x-forwarded-for" >&2 ;;
  esac
  node web/scripts/serve.js --dir "$web_dir" --host localhost --port "$web_port" --api "http://${api_host}:${PORT}" &
  children+=($!)
  TRUST_PROXY=1 "$server"
}
