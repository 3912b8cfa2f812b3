#!/usr/bin/env bash
# Installs what the project needs, checks the layers and the host programs,
# builds with warnings as errors and runs every test: the unit tests and the whole end-to-end suite in
# the plain build, the Windows build's tests under Wine, the tests labelled
# asan under AddressSanitizer and UndefinedBehaviorSanitizer, those labelled
# tsan under ThreadSanitizer (CMakeLists.txt's test groups say which), and the
# fuzz targets for a bounded time. This is the README's test command and what
# CI runs. At the end it prints each stage's time and the ten slowest tests.
#
# With --quick: the same checks, then builds what changed and runs the unit
# tests only, the loop to run while working (the packages must be installed
# already).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh

timings=()

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  timings+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
  echo "=== $name: done in $((SECONDS - start)) s"
}

# A stage that runs beside the ones that follow, its output kept in a file
# and shown once it is awaited. Builds run at the lowest priority, so that the
# tests in the foreground, some of which measure time, keep the CPUs they ask
# for and the builds take what is left while those wait on the network.
background_pids=()
background_names=()
in_background() {
  local name=$1
  shift
  mkdir -p build-logs
  (renice -n 19 -p "$BASHPID" > /dev/null; stage "$name" "$@") > "build-logs/${name// /-}.log" 2>&1 &
  background_pids+=($!)
  background_names+=("$name")
}

await() {
  local name=$1 i status=0 took
  for i in "${!background_names[@]}"; do
    [ "${background_names[$i]}" = "$name" ] || continue
    wait "${background_pids[$i]}" || status=$?
    cat "build-logs/${name// /-}.log"
    [ "$status" -eq 0 ] || { echo "=== $name FAILED" >&2; exit "$status"; }
    took=$(sed -n 's/^=== .*: done in \([0-9]*\) s$/\1/p' "build-logs/${name// /-}.log" | tail -n 1)
    timings+=("$(printf '%5d s  %s (beside the stages before it)' "$took" "$name")")
  done
}

# Sanitizer reports go to files in the build folder rather than to standard
# error, which the end-to-end tests capture from the korvane they start: so a
# report from any process of the run is seen, and fails the stage, even where a
# test looks only at an exit status. The exit status 86 is one no test expects.
# ThreadSanitizer would otherwise wait a second in every exit of a program
# with threads running, which the tests of "ends at once" would take for a hang.
sanitized_run() {
  local dir=$1
  shift
  rm -rf "$dir/sanitizer-reports"
  mkdir -p "$dir/sanitizer-reports"
  local log="log_path=$PWD/$dir/sanitizer-reports/report:exitcode=86"
  local status=0
  ASAN_OPTIONS="$log:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
    UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="$log:halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0" \
    "$@" || status=$?
  if compgen -G "$dir/sanitizer-reports/report*" > /dev/null; then
    echo "sanitizer reports:"
    cat "$dir"/sanitizer-reports/report*
    return 1
  fi
  return "$status"
}

build_main() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON \
    "${ccache_launcher[@]}" > /dev/null
  cmake --build build -j "$(nproc)"
}

# Each sanitized build folder holds its own korvane and korvane-pack, which its
# test binaries start, so the programs under test are sanitized as well.
sanitized_build() {
  local dir=$1 sanitizers=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_WERROR=ON -DKORVANE_SANITIZE="$sanitizers" "${ccache_launcher[@]}" > /dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# The trees that the later stages need, one after the other.
other_builds() {
  sanitized_build build-asan address,undefined
  sanitized_build build-tsan thread
  bash scripts/build-win.sh
  bash scripts/fuzz.sh --build
}

# The test groups of a build folder that carry a label, side by side (the
# end-to-end groups mostly wait on the sandbox), each writing its results to
# <dir>/test-results/.
tests_labelled() {
  local dir=$1 label=$2 jobs=$3
  rm -rf "$dir/test-results"
  ctest --test-dir "$dir" --label-regex "$label" -j "$jobs" --output-on-failure
}

# Without address randomisation: ThreadSanitizer's fixed memory layout can
# collide with what a kernel of high mmap entropy hands out.
thread_tests() {
  sanitized_run build-tsan setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --label-regex '^tsan$' -j 2 --output-on-failure
}

# The layers point down, and the programs sent to the GPU host parse: Python
# compiled in memory (no cache files in the tree), POSIX sh read without
# running; so do the shell completions, each read by its own shell.
static_checks() {
  python3 scripts/check-layers.py
  python3 -c 'import sys
for path in sys.argv[1:]:
    compile(open(path, encoding="utf-8").read(), path, "exec")' src-cli/host/remote/*.py
  local script
  for script in src-cli/host/remote/*.sh; do sh -n "$script"; done
  bash -n doc/korvane.bash-completion
  zsh -n doc/korvane.zsh-completion
  fish --no-execute doc/korvane.fish-completion
}

summary() {
  echo "=== stage times"
  printf '%s\n' "${timings[@]}"
  echo "=== the ten slowest tests"
  python3 - build*/test-results/*.xml <<'PY'
import os, sys, xml.etree.ElementTree as ET
rows = []
for path in sys.argv[1:]:
    tree = path.split(os.sep)[0]
    for case in ET.parse(path).getroot().iter("testcase"):
        rows.append((float(case.get("time", 0)), tree, f"{case.get('classname')}.{case.get('name')}"))
for seconds, tree, name in sorted(rows, reverse=True)[:10]:
    print(f"{seconds:7.1f} s  {tree:<11} {name}")
PY
}

if [ "${1:-}" = --quick ]; then
  stage "static checks" static_checks
  stage "build" build_main
  stage "unit tests" tests_labelled build '^unit$' 2
  exit 0
fi

stage "install packages" bash scripts/install-deps.sh
stage "static checks" static_checks
stage "build" build_main
in_background "sanitizer Windows and fuzz builds" other_builds
stage "unit and end-to-end tests" tests_labelled build '^(unit|e2e)$' 3
await "sanitizer Windows and fuzz builds"
# The Windows tests under Wine (their build is done by now).
stage "windows tests" bash scripts/test-win.sh
stage "address+undefined tests" sanitized_run build-asan tests_labelled build-asan '^asan$' 3
# The fuzz targets run for a fixed time, at the lowest priority beside the
# thread tests: they take what those leave of the CPUs.
in_background "fuzz" bash scripts/fuzz.sh
stage "thread tests" thread_tests
await "fuzz"
summary
