#!/usr/bin/env bash
# Installs the Debian packages the server needs; with --tests also those of the test build, with
# --desktop those of the desktop host (WebKitGTK, the keyring, the X server its tests run in).
# Set TOVIK_SKIP_INSTALL=1 to skip on a machine that already has them.
set -euo pipefail

packages=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsqlitecpp-dev libssl-dev libargon2-dev liboath-dev libjwt-dev
  libcurl4-openssl-dev libmagic-dev libvips-dev libspdlog-dev libfmt-dev libicu-dev
  libhowardhinnant-date-dev libbrotli-dev libsodium-dev wrk
  ninja-build cmake g++ pkg-config openssl
)
for option in "$@"; do
  case "$option" in
    --tests)
      # chromium: the web client's browser tests drive it headless (never a downloaded browser).
      packages+=(libgtest-dev chromium)
      ;;
    --desktop)
      packages+=(libwebkit2gtk-4.1-dev libsecret-1-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev
        libxcb-xfixes0-dev libxcb-composite0-dev libyuv-dev libvpx-dev libturbojpeg0-dev
        xvfb xauth gnome-keyring dbus-x11 xdotool minisign)
      ;;
  esac
done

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
