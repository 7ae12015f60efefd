#!/usr/bin/env bash
# Installs the packages, builds build/server/tovik-server and the web client, and runs them with
# their data in ./data: the database in data/tovik.db, uploads in data/uploads and, when JWT_SECRET
# is not set, a secret generated once into data/jwt_secret (mode 600). The web client is served at
# http://localhost:5173 with the chat server's API under the same origin (as a reverse proxy serves
# them in production), so a browser keeps its session across reloads; the chat server trusts the
# address serve.js forwards, so every person is limited on his own. Without RESEND_API_KEY, a
# local outbox on loopback takes the server's mails: each is kept as a file in data/mail/ and its
# subject and code are printed here. Everything stops together (Ctrl-C).
#
# A second run with nothing changed skips the package installation, npm ci and the client build.
# TOVIK_BUILD_JOBS=4 limits the compiler's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/run-common.sh

scripts/require-node.sh
scripts/install-packages.sh
configure_build OFF
build_target tovik-server
scripts/build-web.sh

mkdir -p data
chmod 700 data
if [[ -z "${JWT_SECRET:-}" ]]; then
  if [[ ! -s data/jwt_secret ]]; then
    (umask 077 && openssl rand -base64 32 > data/jwt_secret)
  fi
  chmod 600 data/jwt_secret
  JWT_SECRET="$(cat data/jwt_secret)"
  export JWT_SECRET
fi
export DATABASE_URL="${DATABASE_URL:-sqlite:$PWD/data/tovik.db?mode=rwc}"
export UPLOADS_DIR="${UPLOADS_DIR:-$PWD/data/uploads}"
export HOST="${HOST:-127.0.0.1}" PORT="${PORT:-3001}"

children=()
trap 'kill "${children[@]}" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

# The local outbox, unless a real e-mail API key is set.
[[ -n "${RESEND_API_KEY:-}" ]] || start_local_outbox data/mail

serve_quick_start build/server/tovik-server web/build 5173
