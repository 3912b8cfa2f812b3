#!/usr/bin/env bash
# WAN benchmark, run by hand: whole runs on the sandbox GPU host through the
# link emulator, korvane against the same job done by hand
#   tar:   tar -cz | ssh (unpack), ssh (run), ssh tar -cz | tar -xz, ssh rm
#   rsync: rsync -az up, ssh (run), rsync -az down, ssh rm
# for each link RTT_MS/MBIT and workspace:
#   1  the generated workspace (bench/make-workspace.sh: 2000 sources, a 100 MB
#      CSV, 64 MB random)
#   2  a dataset: 300 MB of already-compressed files and 20 small sources
#   3  one small script alone
# Every run's entry (main.py, or the script) writes 5 MB of results
# (results/output.bin, random). The methods take turns rep by rep; each run
# starts from the same local folder (the results of the one before removed)
# and a new remote folder. Prints per method the median wall time, the bytes
# the relay passed up and down and the connections it accepted (the ssh
# handshakes of a run), and the link's limit for the run:
#   limit = (korvane's archive of the workspace + the results' archive)
#           / bandwidth + (round trips of one ssh connection + 4) * rtt
# where 4 is two service calls of two round trips each (TCP handshake,
# request), and the round trips of one ssh connection (`ssh host true`) are
# measured: its time at a 400 ms round trip less its time without delay,
# over 400 ms.
#
#   bench/wan.sh [BUILD_DIR]    (default: build)
#   LINKS="40/100 150/20" WORKSPACES="1 2 3" REPS=3 (the defaults)
#
# On a machine that others are loading, give the run a favoured scheduling group:
#   setsid bash -c 'echo -15 > /proc/self/autogroup; bench/wan.sh'
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
links="${LINKS:-40/100 150/20}"
workspaces="${WORKSPACES:-1 2 3}"
reps="${REPS:-3}"
[ -x "$build/korvane" ] && [ -x "$build/korvane-pack" ] ||
  { echo "no $build/korvane or korvane-pack: build first (cmake --build $build)" >&2; exit 1; }
command -v rsync > /dev/null || { echo "missing rsync (scripts/install-deps.sh)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-wan-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/sandbox/session.sh"
source "$here/bench/lib.sh"
sandbox_session "$scratch" bench-token
ssh_cmd=(ssh -q -T -p "$(sandbox_state link_port)" -i "$HOME/.korvane/.kv_ident"
  -o StrictHostKeyChecking=accept-new -o "UserKnownHostsFile=$HOME/.korvane/known_hosts"
  -o LogLevel=ERROR)
host=root@127.0.0.1
remote() { "${ssh_cmd[@]}" "$host" "$@" < /dev/null; }

entry='import os
os.makedirs("results", exist_ok=True)
with open("results/output.bin", "wb") as f:
    f.write(os.urandom(5000000))
print("wrote 5 MB")'

# Workspace N: sets ws (the local folder), target (what korvane is given),
# member (what the hand-made methods send: "." for a folder, else the file)
# and run_file (what they run).
prepare() {
  ws="$scratch/ws$1"
  case $1 in
    1) [ -d "$ws" ] || bash "$here/bench/make-workspace.sh" "$ws" > /dev/null
       printf '%s\n' "$entry" > "$ws/main.py"; target=$ws member=. run_file=main.py ;;
    2) [ -d "$ws" ] || bash "$here/bench/make-workspace.sh" "$ws" dataset > /dev/null
       printf '%s\n' "$entry" > "$ws/main.py"; target=$ws member=. run_file=main.py ;;
    3) mkdir -p "$ws"; printf '%s\n' "$entry" > "$ws/train.py"; target=$ws/train.py member=train.py run_file=train.py ;;
  esac
}

with_korvane() { "$build/korvane" "$target" > /dev/null; }
with_tar() {
  local dir="/tmp/kv_bench_$RANDOM$RANDOM"
  tar -czf - -C "$ws" "$member" | "${ssh_cmd[@]}" "$host" "mkdir -p $dir && tar -xzf - -C $dir"
  remote "cd $dir && python3 -u $run_file" > /dev/null
  remote "tar -czf - -C $dir ." | tar -xzf - -C "$ws"
  remote "rm -rf $dir"
}
with_rsync() {
  local dir="/tmp/kv_bench_$RANDOM$RANDOM" source=$ws/
  [ "$member" = . ] || source=$ws/$member
  rsync -az -e "${ssh_cmd[*]}" "$source" "$host:$dir/"
  remote "cd $dir && python3 -u $run_file" > /dev/null
  rsync -az -e "${ssh_cmd[*]}" "$host:$dir/" "$ws/"
  remote "rm -rf $dir"
}
methods=(korvane tar rsync)


# One run of a method: appends "ms up_bytes down_bytes connections" to runs[method].
declare -A runs
measure() {
  local before after start end
  before=$(sandbox_control link-stats)
  start=$(date +%s%N)
  "with_$1"
  end=$(date +%s%N)
  after=$(sandbox_control link-stats)
  rm -rf "$ws/results"
  runs[$1]+="$(((end - start) / 1000000)) $(($(stat_of up_bytes "$after") - $(stat_of up_bytes "$before")))"
  runs[$1]+=" $(($(stat_of down_bytes "$after") - $(stat_of down_bytes "$before")))"
  runs[$1]+=" $(($(stat_of connections "$after") - $(stat_of connections "$before")))"$'\n'
}
column_median() { awk -v c="$2" 'NF { print $c }' <<< "${runs[$1]}" | median whole; }

ssh_ms() {  # median time of `ssh host true`, of 5
  local t=() start
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    remote true
    t+=($((($(date +%s%N) - start) / 1000000)))
  done
  printf '%s\n' "${t[@]}" | median whole
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $reps reps"
# The round trips of one ssh connection, from a long round trip that the
# machine's own noise cannot hide.
remote true  # the relay's host key, remembered
bare=$(ssh_ms)
sandbox_control link-set rtt_ms=400
trips=$(awk -v a="$(ssh_ms)" -v b="$bare" 'BEGIN { printf "%.0f", (a - b) / 400 }')
echo "one ssh connection (ssh host true) takes $trips round trips, and $bare ms without delay"
for l in $links; do
  rtt=${l%/*} mbit=${l#*/}
  echo
  echo "link: $rtt ms round trip, $mbit Mbit/s each way"
  for w in $workspaces; do
    prepare "$w"
    # Warm the page cache and learn the sizes, on an unshaped link.
    sandbox_link off
    sandbox_control ticket-port link
    with_korvane
    results_bytes=$(tar -czf - -C "$ws" results | wc -c)
    rm -rf "$ws/results"
    up_bytes=$("$build/korvane-pack" "$target" | wc -c)
    sandbox_link "$rtt" "$mbit"
    runs=()
    for ((r = 0; r < reps; r++)); do
      for m in "${methods[@]}"; do measure "$m"; done
    done
    limit=$(awk -v u="$up_bytes" -v d="$results_bytes" -v m="$mbit" -v n="$trips" -v r="$rtt" \
      'BEGIN { printf "%d", (u + d) * 8 / (m * 1000) + (n + 4) * r }')
    k=$(column_median korvane 1)
    printf '  workspace %s: %s MB (%d files); archive up %.1f MB, results %.1f MB; limit %d ms\n' \
      "$w" "$(du -sm "$ws" | cut -f1)" "$(find "$ws" -type f | wc -l)" \
      "$(awk -v b="$up_bytes" 'BEGIN { print b / 1e6 }')" \
      "$(awk -v b="$results_bytes" 'BEGIN { print b / 1e6 }')" "$limit"
    for m in "${methods[@]}"; do
      t=$(column_median "$m" 1)
      printf '    %-8s %8d ms  up %7.1f MB  down %7.1f MB  connections %2d  %5.2fx the limit  korvane / this %.2fx\n' \
        "$m" "$t" "$(awk -v b="$(column_median "$m" 2)" 'BEGIN { print b / 1e6 }')" \
        "$(awk -v b="$(column_median "$m" 3)" 'BEGIN { print b / 1e6 }')" \
        "$(column_median "$m" 4)" "$(awk -v a="$t" -v b="$limit" 'BEGIN { print a / b }')" \
        "$(awk -v a="$k" -v b="$t" 'BEGIN { print a / b }')"
    done
  done
done
sandbox_link off
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
