# Sourced by run.sh and run-desktop.sh.

# `configure_build ON|OFF` configures the release build folder "build" when it is new, or was
# configured with the desktop host the other way (run.sh builds the server alone, run-desktop.sh the
# host too). Otherwise ninja configures it again by itself when a CMake file changed.
configure_build() {
  local desktop="$1"
  if [[ ! -f build/build.ninja ]] || ! grep -qx "TOVIK_DESKTOP:BOOL=${desktop}" build/CMakeCache.txt; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF -DTOVIK_DESKTOP="${desktop}"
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
