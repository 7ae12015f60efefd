#!/usr/bin/env bash
# The whole CI (.ci/run): installs the packages, builds the test build (build-test, with test hooks,
# the desktop host, the benchmarks and the fuzz targets compiled too) and runs every test, then the
# fuzz targets over their seeds, then every server suite and the desktop's unit suites again under
# AddressSanitizer and UBSan (build-sanitize), then the web client's checks and tests (beside the
# suites on a machine of 8 cores or more). Each phase opens with a header and its start time; one
# line at the end sums up, with each phase's wall time and the CPU seconds its commands used (or
# names the phase that failed).
#
# CI cannot pass by accident: every ctest run fails when it selects no tests, the configuration
# fails when the desktop host cannot be built, and TOVIK_CI makes a test whose prerequisite is
# missing fail instead of skipping (tests/support/prerequisite.hpp).
set -euo pipefail
cd "$(dirname "$0")/.."

started_at=$SECONDS
phase_name=""
phase_started=$SECONDS
phase_cpu_started=0
phase_times=()
times_file="$(mktemp)"

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Prints the whole CPU seconds (user and system) of the children in FILE, what `times` wrote there
# (its second line is the children's).
children_cpu_in() {
  local shell_times user system total=0 part
  { read -r shell_times; read -r user system; } < "$1"
  for part in "$user" "$system"; do
    if [[ "$part" =~ ^([0-9]+)m([0-9]+)\.([0-9]+)s$ ]]; then
      total=$((total + 10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}))
    fi
  done
  echo "$total"
}

# Sets cpu_now to the CPU seconds that the commands this script waited for used so far. `times`
# runs in this shell (in a subshell it would count only the subshell's children).
cpu_now=0
read_children_cpu() {
  times > "$times_file"
  cpu_now="$(children_cpu_in "$times_file")"
}

# A phase's wall time and the CPU seconds its commands used (what a machine with fewer cores needs).
end_phase() {
  if [[ -n "$phase_name" ]]; then
    read_children_cpu
    phase_times+=("${phase_name} $(clock $((SECONDS - phase_started))) ($((cpu_now - phase_cpu_started)) CPU s)")
  fi
}

phase() {
  end_phase
  phase_name="$1"
  phase_started=$SECONDS
  read_children_cpu
  phase_cpu_started=$cpu_now
  echo
  echo "==== ${phase_name} (at $(date -u +%H:%M:%S), $(clock $((SECONDS - started_at))) in) ===="
}

# A phase can run in the background, beside the phases that follow it, on a machine with cores to
# spare: `background_phase NAME COMMAND...` starts it in a process group of its own with its output
# kept in a file, and `join_background_phase` waits for it at a phase boundary, prints its output
# under its header and adds its wall time and CPU seconds (counted by the job itself, so the
# foreground phases' figures stay their own). A failed background phase fails the run under its
# name; a failure elsewhere stops it.
background_pid=""
background_name=""
background_dir=""
background_phase() {
  background_name="$1"
  shift
  background_dir="$(mktemp -d)"
  echo
  echo "==== ${background_name}: started in the background (at $(date -u +%H:%M:%S), $(clock $((SECONDS - started_at))) in) ===="
  set -m
  (
    set +e
    begun=$SECONDS
    "$@" > "${background_dir}/log" 2>&1
    status=$?
    times > "${background_dir}/times"
    echo "${status} $((SECONDS - begun))" > "${background_dir}/status"
  ) &
  background_pid=$!
  set +m
}

join_background_phase() {
  [[ -n "$background_pid" ]] || return 0
  end_phase
  phase_name=""
  wait "$background_pid" || true
  background_pid=""
  local status=1 wall=0 cpu=0
  [[ -s "${background_dir}/status" ]] && read -r status wall < "${background_dir}/status"
  [[ -s "${background_dir}/times" ]] && cpu="$(children_cpu_in "${background_dir}/times")"
  echo
  echo "==== ${background_name} (ran in the background; its output) ===="
  cat "${background_dir}/log"
  rm -rf "$background_dir"
  if [[ "$status" -ne 0 ]]; then
    phase_name="$background_name"
    return "$status"
  fi
  phase_times+=("${background_name} $(clock "$wall") in the background (${cpu} CPU s)")
}

stop_background_phase() {
  [[ -n "$background_pid" ]] || return 0
  kill -- "-${background_pid}" 2>/dev/null || true
  wait "$background_pid" 2>/dev/null || true
  echo
  echo "==== ${background_name} (stopped; its output so far) ===="
  cat "${background_dir}/log" 2>/dev/null || true
  rm -rf "$background_dir"
}

summary() {
  local status=$?
  local total
  stop_background_phase
  if [[ $status -eq 0 ]]; then
    end_phase
  fi
  read_children_cpu
  rm -f "$times_file"
  total="$(clock $((SECONDS - started_at))), ${cpu_now} CPU s"
  if [[ $status -eq 0 ]]; then
    local IFS=,
    echo
    echo "scripts/test.sh: passed in ${total} (${phase_times[*]})"
  else
    local IFS=, done_before=""
    [[ ${#phase_times[@]} -eq 0 ]] || done_before="; before it: ${phase_times[*]}"
    echo
    echo "scripts/test.sh: FAILED in phase \"${phase_name}\" after ${total} (exit status ${status}${done_before})"
  fi
}
trap summary EXIT

phase "packages"
# The web client and the object-storage stand-in of the tests need Node.
scripts/require-node.sh
scripts/install-packages.sh --tests --desktop
if [[ -f tests/node/package.json ]]; then
  (cd tests/node && npm ci)
fi

phase "web client build"
# The desktop host embeds the web client's build.
(cd web && npm ci && npm run build)

export TOVIK_CI=1
jobs="$(nproc)"
# A single test that runs this long is stuck (the slowest take well under a minute).
test_timeout=300
ctest_run=(ctest --output-on-failure --no-tests=error -j"${jobs}" --timeout "${test_timeout}")

# Every test that skipped itself, with the reason it gave (ctest only lists their names). In CI the
# only skips left are tests that do not apply to a build at all; a missing prerequisite fails.
report_skips() {
  awk '/: Skipped$/ { getline reason; next }
       /^\[  SKIPPED \] [^ ]+ \(/ { print "skipped: " $4 ": " reason }' "$1/Testing/Temporary/LastTest.log"
}

phase "test build"
# Debug without debug information: the quickest build whose failures still read well.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTOVIK_TEST_HOOKS=ON -DTOVIK_BUILD_TESTS=ON -DTOVIK_BUILD_BENCH=ON -DTOVIK_REQUIRE_DESKTOP=ON -DTOVIK_PCH=ON
ninja -C build-test -j"${jobs}"

# The web client's checks and tests need only the test build's server. On a machine with cores to
# spare they run beside the phases that follow (the suites and the sanitizer build); on a small one,
# where each phase already takes every core, they run last, on their own. TOVIK_CI_BESIDE=0 or 1
# chooses.
web_checks() {
  # Type check, unit tests, then the browser tests against the test build's server (the packages are
  # those the web client build installed).
  (cd web && npm run check && npm test &&
    TOVIK_SERVER_BIN="$PWD/../build-test/server/tovik-server" npm run test:browser)
}
web_beside="${TOVIK_CI_BESIDE:-}"
[[ -n "$web_beside" ]] || { [[ "$jobs" -ge 8 ]] && web_beside=1 || web_beside=0; }
if [[ "$web_beside" == 1 ]]; then
  background_phase "web client checks and tests" web_checks
fi

phase "tests"
"${ctest_run[@]}" --test-dir build-test
report_skips build-test

phase "fuzz targets"
# The fuzz targets build with clang and run once over their seeds.
FUZZ_JOBS="${jobs}" fuzz/run.sh --seeds

phase "sanitizer build"
# Every server suite (tests_server: each folder of tests/, the integration suite against a
# sanitized tovik-server) and the desktop's unit suite, each linking only the layers it reaches.
# Debug without optimisation keeps the build short.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTOVIK_TEST_HOOKS=ON -DTOVIK_BUILD_TESTS=ON -DTOVIK_SANITIZE=ON -DTOVIK_REQUIRE_DESKTOP=ON -DTOVIK_PCH=ON
ninja -C build-sanitize -j"${jobs}" tests_server tests_desktop_unit

phase "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "${ctest_run[@]}" --test-dir build-sanitize -L '^(tests_server|tests_desktop_unit)$'
report_skips build-sanitize

if [[ "$web_beside" == 1 ]]; then
  join_background_phase
else
  phase "web client checks and tests"
  web_checks
fi
