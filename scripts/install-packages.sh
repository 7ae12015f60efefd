#!/usr/bin/env bash
# Installs the Debian packages the server needs; with --tests also those of the test build (with the
# benchmarks and fuzz targets it compiles), with --desktop those of the desktop host (WebKitGTK, the
# keyring, the X server its tests run in, GStreamer's WebRTC elements, the signalling messages'
# compiler, a TURN server for the relay test, ip to bring up the loopback of a suite that runs in a
# network of its own). Node and npm come with the machine image: Debian's npm
# package conflicts with that build, so it is never installed here.
# It does nothing when they are all installed; set TOVIK_SKIP_INSTALL=1 to skip the check too.
set -euo pipefail

packages=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libssl-dev libargon2-dev liboath-dev
  libcurl4-openssl-dev libmagic-dev libvips-dev libfmt-dev libicu-dev
  libbrotli-dev libsodium-dev libjemalloc-dev
  ninja-build cmake g++ lld pkg-config openssl
)
for option in "$@"; do
  case "$option" in
    --tests)
      # chromium: the web client's browser tests drive it headless (never a downloaded browser).
      # The benchmarks (built by the tests, run by hand): Google Benchmark, wrk and curl for the
      # scripts, and the sqlite3 shell with which the messaging and web client benchmarks fill their
      # databases. The fuzz targets: clang 16 with its libFuzzer and sanitizer runtimes. sox: the
      # soundboard tests make their audio clips with it.
      packages+=(libgtest-dev chromium libbenchmark-dev wrk curl sqlite3 clang-16 libclang-rt-16-dev sox)
      ;;
    --desktop)
      packages+=(libwebkit2gtk-4.1-dev libsecret-1-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev
        libxcb-xfixes0-dev libxcb-composite0-dev libxcb-shape0-dev libyuv-dev libvpx-dev libturbojpeg0-dev
        xvfb xauth gnome-keyring dbus-x11 xdotool minisign iproute2
        libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
        gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
        gstreamer1.0-libav libnice-dev libsoup-3.0-dev libprotobuf-dev protobuf-compiler coturn)
      ;;
  esac
done

if [[ "${TOVIK_SKIP_INSTALL:-}" == "1" ]]; then
  exit 0
fi

# Nothing to do when every package is installed already (a second start stays quick and offline).
installed="$(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -c '^install ok installed$' || true)"
if [[ "$installed" == "${#packages[@]}" ]]; then
  exit 0
fi

sudo_cmd=()
if [[ "$(id -u)" != "0" ]]; then
  # A minimal Debian image has no sudo: say what to run as root instead of failing on a missing
  # command.
  if ! command -v sudo >/dev/null; then
    missing=()
    for package in "${packages[@]}"; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
        missing+=("$package")
    done
    {
      echo "Packages are missing, this user is not root and sudo is not installed. As root, run"
      echo "  scripts/install-packages.sh $*"
      echo "or: apt-get update && apt-get install -y ${missing[*]}"
      echo "then start this again (TOVIK_SKIP_INSTALL=1 skips this check on a machine that has them)."
    } >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y "${packages[@]}"
