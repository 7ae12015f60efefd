#!/usr/bin/env bash
# Installs the packages, builds the web client and build/desktop/tovik-desktop (the web client in
# a desktop window with the chat server running inside it) and starts it. The chat server keeps its
# data in the desktop's data folder (~/.local/share/com.tovik.app); when JWT_SECRET is not set, a
# secret is generated once into that folder's "jwt_secret" (mode 600). Without RESEND_API_KEY, a
# local outbox on loopback takes the server's mails: each is kept as a file in that folder's "mail"
# and its subject and code are printed here. Extra arguments go to tovik-desktop (a "tovik://"
# link, for instance).
#
# A second run with nothing changed skips the package installation, npm ci and the client build.
# TOVIK_BUILD_JOBS=4 limits the compiler's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/run-common.sh

scripts/require-node.sh
scripts/install-packages.sh --desktop
# The client first: the host embeds web/build.
scripts/build-web.sh
configure_build ON
build_target tovik-desktop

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

children=()
trap 'kill "${children[@]}" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# The local outbox, unless a real e-mail API key is set.
[[ -n "${RESEND_API_KEY:-}" ]] || start_local_outbox "$data/mail"

build/desktop/tovik-desktop "$@"
