#!/usr/bin/env bash
# Installs what the project needs, builds with warnings as errors and runs the
# whole test suite. This is the README's test command and what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
cmake --build build -j "$(nproc)"
./build/korvane_tests
