#!/usr/bin/env bash
# Results benchmark, run by hand: step 5 of a korvane run whose workspace holds
# a 100 MB dataset (random bytes in ten files) and whose run writes RESULT_MB
# of results (random, as a checkpoint is), on the sandbox GPU host, on plain
# loopback and through the emulated link. Prints per build and link the
# median step-5 time (as the step line shows it) and wall time, the bytes that
# came down the link while step 5 ran, and the median time of `ssh host cat`
# of a file as large as the results. Builds named after the first are
# compared with it (an older checkout's build, for instance). Everything runs
# pinned to two cores, taskset -c 0,1 (PIN= to change them).
#
#   bench/results.sh [BUILD_DIR...]    (default: build)
#   LINKS="0/0 40/100" REPS=3 RESULT_MB=5 (the defaults; 0/0 is plain loopback)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pin_cores "$0" "$@"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
links="${LINKS:-0/0 40/100}"
reps="${REPS:-3}"
result_mb="${RESULT_MB:-5}"
for b in "${builds[@]}"; do
  [ -x "$b/korvane" ] || { echo "no $b/korvane: build first" >&2; exit 1; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-results-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/sandbox/session.sh"
sandbox_session "$scratch" bench-token

ws="$scratch/ws"
mkdir -p "$ws/data"
for i in 0 1 2 3 4 5 6 7 8 9; do head -c 10000000 /dev/urandom > "$ws/data/part$i.bin"; done
cat > "$ws/main.py" <<PY
import os
os.makedirs("results", exist_ok=True)
with open("results/output.bin", "wb") as f:
    for _ in range($result_mb):
        f.write(os.urandom(1000000))
PY
# ssh to the host the way korvane's ticket names it: port is ssh_port or link_port.
cat_ms() {
  local t=() file=/tmp/kv_bench_results_cat
  local ssh_cmd=(ssh -q -T -p "$(sandbox_state "$1")" -i "$HOME/.korvane/.kv_ident"
    -o StrictHostKeyChecking=accept-new -o "UserKnownHostsFile=$HOME/.korvane/known_hosts"
    -o LogLevel=ERROR root@127.0.0.1)
  "${ssh_cmd[@]}" "head -c $((result_mb * 1000000)) /dev/urandom > $file" < /dev/null
  for _ in 1 2 3; do t+=("$(ms "${ssh_cmd[@]}" "cat $file" < /dev/null)"); done
  "${ssh_cmd[@]}" "rm -f $file" < /dev/null
  printf '%s\n' "${t[@]}" | median whole
}


echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; pinned to ${pin:-all}; $reps reps; results $result_mb MB"
for l in $links; do
  rtt=${l%/*} mbit=${l#*/}
  if [ "$rtt" = 0 ] && [ "$mbit" = 0 ]; then
    sandbox_link off
    echo "link: plain loopback; ssh host cat of the results' size: $(cat_ms ssh_port) ms"
  else
    sandbox_link "$rtt" "$mbit"
    echo "link: $rtt ms round trip, $mbit Mbit/s each way; ssh host cat of the results' size: $(cat_ms link_port) ms"
  fi
  for b in "${builds[@]}"; do
    steps=() walls=() downs=()
    for ((r = 0; r < reps; r++)); do
      out="$scratch/out"
      start=$(date +%s%N)
      # The link's counters are read when the run's closing banner shows, so
      # that the bytes counted are step 5's (and step 6's few).
      "$b/korvane" "$ws" > "$out" 2>&1 &
      pid=$!
      while kill -0 "$pid" 2> /dev/null && [ "$(grep -a -c "━━━" "$out")" -lt 2 ]; do
        sleep 0.05
      done
      before=$(sandbox_control link-stats)
      wait "$pid"
      end=$(date +%s%N)
      after=$(sandbox_control link-stats)
      steps+=("$(grep -a -o '\[5/6\] [^(]*(\([0-9.]*\)s)' "$out" | tail -1 | sed 's/.*(\([0-9.]*\)s)/\1/')")
      walls+=("$(((end - start) / 1000000))")
      downs+=("$(($(stat_of down_bytes "$after") - $(stat_of down_bytes "$before")))")
      rm -rf "$ws/results"
    done
    printf '  %-40s step 5 %6.1f s  wall %7d ms  down after the run %7.1f MB\n' "$b" \
      "$(printf '%s\n' "${steps[@]}" | median)" "$(printf '%s\n' "${walls[@]}" | median)" \
      "$(awk -v b="$(printf '%s\n' "${downs[@]}" | median)" 'BEGIN { print b / 1e6 }')"
  done
done
sandbox_link off
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
