#!/usr/bin/env bash
# Installs the packages, builds the test build (build-test, with test hooks) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh --tests --desktop
if [[ -f tests/node/package.json ]]; then
  (cd tests/node && (npm ci || npm install))
fi

# The desktop host embeds the web client's build.
(cd web && npm ci && npm run build)

jobs="$(nproc)"
# Debug without debug information: the quickest build whose failures still read well.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTOVIK_TEST_HOOKS=ON -DTOVIK_BUILD_TESTS=ON
ninja -C build-test -j"${jobs}"
ctest --test-dir build-test --output-on-failure -j"${jobs}"

# The web client: type check, unit tests, then the browser tests against the test build's server.
(cd web && npm ci && npm run check && npm test &&
  TOVIK_SERVER_BIN="$PWD/../build-test/server/tovik-server" npm run test:browser)
