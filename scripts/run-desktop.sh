#!/usr/bin/env bash
# Installs the packages, builds the web client and build/desktop/tovik-desktop (the web client in
# a desktop window with the chat server running inside it) and starts it. The chat server keeps its
# data in the desktop's data folder (~/.local/share/com.tovik.app); when JWT_SECRET is not set, a
# secret is generated once into that folder's "jwt_secret" (mode 600). Extra arguments go to
# tovik-desktop (a "tovik://" link, for instance).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh --desktop
(cd web && npm ci && npm run build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF
ninja -C build tovik-desktop

data="${XDG_DATA_HOME:-$HOME/.local/share}/com.tovik.app"
mkdir -p "$data"
chmod 700 "$data"
if [[ -z "${JWT_SECRET:-}" ]]; then
  if [[ ! -s "$data/jwt_secret" ]]; then
    (umask 077 && openssl rand -base64 32 > "$data/jwt_secret")
  fi
  chmod 600 "$data/jwt_secret"
  JWT_SECRET="$(cat "$data/jwt_secret")"
  export JWT_SECRET
fi
exec build/desktop/tovik-desktop "$@"
