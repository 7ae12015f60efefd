#!/usr/bin/env bash
# Installs the packages, builds the test build (build-test, with test hooks, the benchmarks and the
# fuzz targets compiled too) and runs every test, then a short AddressSanitizer and UBSan pass of the
# lower layers' unit suites (build-sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

# Node 20.19 or newer with npm comes with the machine image (the web client and the object-storage
# stand-in of the tests need it); Debian's npm package conflicts with that build, so stop here.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "scripts/test.sh: Node.js 20.19 or newer and npm are needed and were not found" >&2
  exit 1
fi
node_version="$(node -p process.versions.node)"
IFS=. read -r node_major node_minor _ <<<"$node_version"
if (( node_major < 20 || (node_major == 20 && node_minor < 19) )); then
  echo "scripts/test.sh: Node.js 20.19 or newer is needed, found ${node_version}" >&2
  exit 1
fi

scripts/install-packages.sh --tests --desktop
if [[ -f tests/node/package.json ]]; then
  (cd tests/node && npm ci)
fi

# The desktop host embeds the web client's build.
(cd web && npm ci && npm run build)

jobs="$(nproc)"
# A single test that runs this long is stuck (the slowest take well under a minute).
test_timeout=300
# Debug without debug information: the quickest build whose failures still read well.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTOVIK_TEST_HOOKS=ON -DTOVIK_BUILD_TESTS=ON -DTOVIK_BUILD_BENCH=ON
ninja -C build-test -j"${jobs}"
ctest --test-dir build-test --output-on-failure -j"${jobs}" --timeout "${test_timeout}"

# The fuzz targets build with clang and run once over their seeds.
FUZZ_JOBS="${jobs}" fuzz/run.sh --seeds

# Sanitizers over the suites of the layers that handle raw bytes, memory and threads. Debug without
# optimisation keeps the build short.
sanitized_suites=(tests_shared tests_http tests_db tests_ws tests_transport)
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTOVIK_TEST_HOOKS=ON -DTOVIK_BUILD_TESTS=ON -DTOVIK_SANITIZE=ON
ninja -C build-sanitize -j"${jobs}" "${sanitized_suites[@]}"
suite_labels="$(IFS='|'; echo "${sanitized_suites[*]}")"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"${jobs}" --timeout "${test_timeout}" -L "^(${suite_labels})\$"

# The web client: type check, unit tests, then the browser tests against the test build's server.
(cd web && npm ci && npm run check && npm test &&
  TOVIK_SERVER_BIN="$PWD/../build-test/server/tovik-server" npm run test:browser)
