#!/usr/bin/env bash
# Installs the Debian packages the server needs; with --tests also those of the test build.
# Set TOVIK_SKIP_INSTALL=1 to skip on a machine that already has them.
set -euo pipefail

packages=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsqlitecpp-dev libssl-dev libargon2-dev liboath-dev libjwt-dev
  libcurl4-openssl-dev libmagic-dev libvips-dev libspdlog-dev libfmt-dev libicu-dev
  libhowardhinnant-date-dev libbrotli-dev libsodium-dev wrk
  ninja-build cmake g++ pkg-config openssl
)
if [[ "${1:-}" == "--tests" ]]; then
  # chromium: the web client's browser tests drive it headless (never a downloaded browser).
  packages+=(libgtest-dev chromium)
fi

if [[ "${TOVIK_SKIP_INSTALL:-}" == "1" ]]; then
  exit 0
fi

sudo_cmd=()
if [[ "$(id -u)" != "0" ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y "${packages[@]}"
