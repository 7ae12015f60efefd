#!/usr/bin/env bash
# Installs the packages, builds build/server/tovik-server and runs it with its data in ./data:
# the database in data/tovik.db, uploads in data/uploads and, when JWT_SECRET is not set, a secret
# generated once into data/jwt_secret (mode 600). Beside it, builds the web client and serves it at
# http://localhost:5173; both stop together.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=OFF
ninja -C build tovik-server
(cd web && npm ci && npm run build)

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
node web/scripts/serve.js --dir web/build --host localhost --port 5173 &
web_pid=$!
trap 'kill "$web_pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
build/server/tovik-server
