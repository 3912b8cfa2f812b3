#!/usr/bin/env bash
# Cross-builds the 64-bit Windows programs with mingw-w64, statically linked,
# warnings as errors: build-win/korvane.exe, build-win/korvane-pack.exe and the
# test binary build-win/korvane_unit_tests.exe (run it with scripts/test-win.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh

bash scripts/install-deps.sh

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON "${ccache_launcher[@]}" > /dev/null
cmake --build build-win -j "$(nproc)"
