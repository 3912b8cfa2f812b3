#!/usr/bin/env bash
# The main job on the built-in sandbox: installs and builds what is needed,
# starts a GPU host and ticket service on loopback, runs korvane on the example
# project, shows the merged result and stops the sandbox again.
#
#   bash scripts/demo.sh [--link RTT_MS/MBIT]
#
# --link 40/100 (or KORVANE_DEMO_LINK=40/100) runs it all over the sandbox's
# link emulator: 40 ms more on every round trip, 100 Mbit/s each way, and shows
# what crossed the link at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

link=${KORVANE_DEMO_LINK:-}
case "${1:-}" in
  --link) link=${2:?--link needs RTT_MS/MBIT, e.g. 40/100} ;;
  "") ;;
  *) echo "usage: bash scripts/demo.sh [--link RTT_MS/MBIT]" >&2; exit 1 ;;
esac
if [ -n "$link" ] && ! [[ $link =~ ^[0-9]+/[0-9]+$ ]]; then
  echo "--link takes RTT_MS/MBIT, e.g. 40/100, not $link" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target korvane > /dev/null

work=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT

source sandbox/session.sh
sandbox_session "$work" demo-token
if [ -n "$link" ]; then
  sandbox_link "${link%/*}" "${link#*/}"
  echo "Over an emulated link: ${link%/*} ms round trip, ${link#*/} Mbit/s each way."
  echo
fi

# A first argument that is no local path runs as a command on the GPU host.
./build/korvane uname -sm
echo

# A project folder: uploaded, run, and its results merged back.
cp -r examples/hello "$work/hello"
./build/korvane "$work/hello" --epochs 4
echo
echo "Merged into $work/hello/out/result.txt:"
cat "$work/hello/out/result.txt"
if [ -n "$link" ]; then
  echo
  read -r connections up down <<< "$(sandbox_control link-stats)"
  echo "Across the link: ${connections#*=} ssh connections, ${up#*=} bytes up, ${down#*=} bytes down."
fi
