#!/usr/bin/env bash
# The main job on the built-in sandbox: installs and builds what is needed,
# starts a GPU host and ticket service on loopback, runs korvane on the example
# project, shows the merged result and stops the sandbox again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target korvane > /dev/null

work=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT

# The sandbox stops by itself when its standard input closes, that is when
# this script ends, however it ends.
exec 3> >(exec /usr/bin/python3 sandbox/sandbox.py --dir "$work/sandbox" --max-seconds 600)
for _ in $(seq 300); do [ -f "$work/sandbox/state.json" ] && break; sleep 0.1; done
state() { /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$work/sandbox/state.json" "$1"; }

export HOME="$work/home"
mkdir -p "$HOME/.korvane"
echo "demo-token" > "$HOME/.korvane/.kv_token"
install -m 600 "$(state client_key)" "$HOME/.korvane/.kv_ident"
export KORVANE_API_URL="http://127.0.0.1:$(state http_port)"
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy

# A first argument that is no local path runs as a command on the GPU host.
./build/korvane uname -sm
echo

# A project folder: uploaded, run, and its results merged back.
cp -r examples/hello "$work/hello"
./build/korvane "$work/hello" --epochs 4
echo
echo "Merged into $work/hello/out/result.txt:"
cat "$work/hello/out/result.txt"
