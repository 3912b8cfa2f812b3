#!/usr/bin/env bash
# The main job on the built-in sandbox: installs and builds what is needed,
# starts a GPU host and ticket service on loopback, runs korvane on the example
# project, shows the merged result and stops the sandbox again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target korvane > /dev/null

work=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT

source sandbox/session.sh
sandbox_session "$work" demo-token

# A first argument that is no local path runs as a command on the GPU host.
./build/korvane uname -sm
echo

# A project folder: uploaded, run, and its results merged back.
cp -r examples/hello "$work/hello"
./build/korvane "$work/hello" --epochs 4
echo
echo "Merged into $work/hello/out/result.txt:"
cat "$work/hello/out/result.txt"
