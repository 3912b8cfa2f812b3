#!/usr/bin/env bash
# Installs what the project needs, builds with warnings as errors and runs the
# whole test suite (the unit tests, then the end-to-end suites); then the Windows build's tests under Wine, the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the producer and
# step indicator tests under ThreadSanitizer, and the fuzz targets for a bounded
# time. This is the README's test command and what CI runs. Each stage prints
# how long it took.
#
# With --quick: builds what changed and runs the unit tests only, the loop to
# run while working (the packages must be installed already).
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  echo "=== $name: done in $((SECONDS - start)) s"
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

# ccache keeps compiled units between runs (and between the build folders
# below, which share most sources).
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

sanitized_build() {
  local dir=$1 sanitizers=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_WERROR=ON -DKORVANE_SANITIZE="$sanitizers" "${launcher[@]}" > /dev/null
  cmake --build "$dir" -j "$(nproc)"
}

build_main() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON \
    "${launcher[@]}" > /dev/null
  cmake --build build -j "$(nproc)"
}

if [ "${1:-}" = --quick ]; then
  stage "build" build_main
  stage "unit tests" ./build/korvane_unit_tests
  exit 0
fi

stage "install packages" bash scripts/install-deps.sh
stage "build" build_main
stage "unit tests" ./build/korvane_unit_tests
stage "end-to-end tests" ./build/korvane_e2e_tests

# The Windows cross build and its tests under Wine.
if [ -f scripts/test-win.sh ]; then
  stage "windows build and tests" bash scripts/test-win.sh
fi

# Each sanitized build folder holds its own korvane and korvane-pack, which its
# test binary starts, so the programs under test are sanitized as well.
stage "address+undefined build" sanitized_build build-asan address,undefined
stage "address+undefined unit tests" sanitized_run build-asan ./build-asan/korvane_unit_tests
stage "address+undefined end-to-end tests" sanitized_run build-asan ./build-asan/korvane_e2e_tests

# The producer's and the step indicator's own tests, and the whole runs (the
# Workspace suites), where the producer, its compressor threads and the step
# animation work side by side in korvane. Not the Ctrl-C tests: this
# ThreadSanitizer holds a signal back until the program makes its next call
# into the C library, so an interrupt that lands in a waitpid is handled only
# once the child it waits for has ended.
stage "thread build" sanitized_build build-tsan thread
# Without address randomisation: ThreadSanitizer's fixed memory layout can
# collide with what a kernel of high mmap entropy hands out.
thread_tests() {
  local binary
  for binary in korvane_unit_tests korvane_e2e_tests; do
    sanitized_run build-tsan setarch "$(uname -m)" -R "./build-tsan/$binary" \
      --gtest_filter='Workspace*:GzipWriter*:TarMembers*:Progress*'
  done
}
stage "thread tests" thread_tests

stage "fuzz" bash scripts/fuzz.sh
