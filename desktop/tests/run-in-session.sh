#!/usr/bin/env bash
# Runs a command the way the desktop host's GUI tests need it: in its own X server (Xvfb), its own
# D-Bus session and an unlocked GNOME keyring, with a private home folder, and on request
# (--own-network) a network of its own. Listing the tests needs none of it.
set -euo pipefail

# --own-network (first): the session runs in a network namespace of its own, with a loopback that
# nothing else on the machine uses, for a suite whose program expects fixed ports (the web build
# addresses its chat server at 127.0.0.1:3001). Without user namespaces it stays in the machine's
# network and says so.
own_network=""
if [[ "${1:-}" == "--own-network" ]]; then
  own_network=1
  shift
fi

for arg in "$@"; do
  if [[ "$arg" == "--gtest_list_tests" ]]; then exec "$@"; fi
done

if [[ -n "$own_network" && -z "${TOVIK_IN_OWN_NETWORK:-}" ]]; then
  if unshare --net --map-root-user true 2>/dev/null; then
    export TOVIK_IN_OWN_NETWORK=1
    exec unshare --net --map-root-user bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  echo "run-in-session: no network namespace can be made here; the session shares the machine's network" >&2
fi

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  local status=$?
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # Web view helper processes may still be writing their caches for a moment after the host ended.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
  exit "$status"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No accessibility bridge and no desktop portals: neither is under test and both slow every start.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0

# -noreset: without it the server resets when its last client leaves and refuses the next one
# for a moment (a host started right after another ended).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.05
done
if [[ ! -s "$work/display" ]]; then
  echo "run-in-session: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"

# The keyring daemon creates the "login" keyring from the password on its standard input and
# unlocks it; it ends with the session bus.
dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- bash -c '
  printf "tovik-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"
' run-in-session "$@"
