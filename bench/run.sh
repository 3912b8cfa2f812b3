#!/usr/bin/env bash
# Whole-run benchmark, run by hand: a korvane run of the generated workspace on
# the sandbox GPU host against the same four transfers done by hand with ssh
# and tar (upload and unpack, run, fetch and unpack, clean-up). Prints the
# median wall times and their ratio.
#
#   bench/run.sh [BUILD_DIR]     (default: build; REPS=5 repetitions)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
reps="${REPS:-5}"
[ -x "$build/korvane" ] || { echo "no $build/korvane: build first (cmake --build $build)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
bash "$here/bench/make-workspace.sh" "$scratch/workspace" > /dev/null
ws="$scratch/workspace"
echo "workspace: $(find "$ws" -type f | wc -l) files, $(du -sm "$ws" | cut -f1) MB"

source "$here/sandbox/session.sh"
source "$here/bench/lib.sh"
sandbox_session "$scratch" bench-token
port=$(sandbox_state ssh_port)
ssh_args=(-q -T -p "$port" -i "$HOME/.korvane/.kv_ident" -o StrictHostKeyChecking=accept-new
  -o "UserKnownHostsFile=$HOME/.korvane/known_hosts" -o LogLevel=ERROR root@127.0.0.1)

by_hand() {
  local dir="/tmp/kv_bench_$RANDOM$RANDOM" results="$scratch/results.tar.gz"
  tar -czf - -C "$ws" . | ssh "${ssh_args[@]}" "mkdir -p $dir && cat > $dir.tar.gz && tar -xzf $dir.tar.gz -C $dir"
  ssh "${ssh_args[@]}" "cd $dir && ls -R" < /dev/null > /dev/null
  ssh "${ssh_args[@]}" "tar -czf - -C $dir ." < /dev/null > "$results"
  tar -xzf "$results" -C "$ws"
  rm -f "$results"
  ssh "${ssh_args[@]}" "rm -rf $dir $dir.tar.gz" < /dev/null
}
with_korvane() { "$build/korvane" "$ws" > /dev/null; }

with_korvane; by_hand  # warm the page cache and the host key
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
k=() h=()
for ((r = 0; r < reps; r++)); do
  k+=("$(ms with_korvane)")
  h+=("$(ms by_hand)")
done
km=$(printf '%s\n' "${k[@]}" | median whole)
hm=$(printf '%s\n' "${h[@]}" | median whole)
echo "wall time, median of $reps runs on $(nproc) cores (load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)):"
printf "  %-28s %7d ms\n" "korvane run" "$km" "ssh and tar by hand" "$hm"
awk -v a="$km" -v b="$hm" 'BEGIN { printf "  korvane / by hand = %.2fx\n", a / b }'
