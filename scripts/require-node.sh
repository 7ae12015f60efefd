#!/usr/bin/env bash
# Stops with a clear message unless Node.js 20.19 or newer with npm is on the PATH. It comes with the
# machine image (Debian's npm package conflicts with that build, so the scripts never install it).
set -euo pipefail

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20.19 or newer and npm are needed and were not found" >&2
  exit 1
fi
node_version="$(node -p process.versions.node)"
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ((node_major < 20 || (node_major == 20 && node_minor < 19))); then
  echo "Node.js 20.19 or newer is needed, found ${node_version}" >&2
  exit 1
fi
