#!/usr/bin/env bash
# Installs the web client's packages (npm ci) and builds it into web/build, each only when what it
# depends on changed since it last ran here: the lock file and the Node version for the packages;
# the sources, the build settings, the lock file and the VITE_ variables for the build. A second run
# with nothing changed takes a moment. TOVIK_WEB_REBUILD=1 does both anyway.
set -euo pipefail
scripts_dir="$(cd "$(dirname "$0")" && pwd)"
"${scripts_dir}/require-node.sh"
cd "${scripts_dir}/../web"

stamps=node_modules/.tovik
packages_inputs="$(cat package.json package-lock.json | sha256sum) node $(node --version)"
if [[ "${TOVIK_WEB_REBUILD:-}" == "1" || ! -f "$stamps/packages" || "$(cat "$stamps/packages")" != "$packages_inputs" ]]; then
  npm ci --no-audit --no-fund
  mkdir -p "$stamps"
  printf '%s\n' "$packages_inputs" > "$stamps/packages"
else
  echo "web: packages unchanged, npm ci skipped"
fi

build_inputs="$(
  {
    find src static -type f -print0 | sort -z | xargs -0 sha256sum
    sha256sum package-lock.json svelte.config.js vite.config.ts tsconfig.json
    env | grep '^VITE_' | sort || true
  } | sha256sum
)"
if [[ "${TOVIK_WEB_REBUILD:-}" == "1" || ! -f build/index.html || ! -f "$stamps/build" ||
  "$(cat "$stamps/build")" != "$build_inputs" ]]; then
  rm -f "$stamps/build"
  npm run build
  printf '%s\n' "$build_inputs" > "$stamps/build"
else
  echo "web: sources unchanged, build skipped (web/build is current)"
fi
