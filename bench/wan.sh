#!/usr/bin/env bash
# WAN benchmark, run by hand: whole runs on the sandbox GPU host through the
# link emulator (or plain loopback), korvane against the same job done by hand
#   tar:   tar -cz | ssh (unpack), ssh (run), ssh tar -cz | tar -xz, ssh rm
#   rsync: rsync -az up, ssh (run), rsync -az down, ssh rm
# for each link RTT_MS/MBIT and workspace:
#   1  the generated workspace (bench/make-workspace.sh with 500 sources, a
#      30 MB CSV, 20 MB random)
#   2  a dataset: 300 MB of already-compressed files and 20 small sources
#   3  one small script alone
# Every run's entry (main.py, or the script) writes 5 MB of results
# (results/output.bin, random). The methods take turns rep by rep; each run
# starts from the same local folder (the results of the one before removed)
# and a new remote folder. Prints per method the median wall time, the bytes
# the relay passed up and down and the connections it accepted (the ssh
# handshakes of a run), korvane's peak resident memory, and the floor:
#   floor = one ssh connection that runs the program (measured on the link)
#           + (the workspace at level 6 + the results at level 6) / bandwidth
# Link 0/0 is plain loopback: ssh straight to the host's sshd, no relay; its
# bandwidth is measured, as what `ssh host cat > /dev/null` takes of 256 MiB.
# Everything (the sandbox host and relay, ssh, korvane, the other methods)
# runs pinned to two cores, taskset -c 0,1 (PIN= to change them).
#
#   bench/wan.sh [BUILD_DIR]    (default: build)
#   LINKS="0/0 4/1000 40/100 150/20" WORKSPACES="1 2 3" REPS=3
#   METHODS="korvane tar rsync" (the defaults)
#   PACK=1 also races the archives alone into `ssh host wc -c` on the link: korvane-pack against tar | pigz -6 (wall time and bytes, median
#   of REPS, in turn)
#
# On a machine that others are loading, give the run a favoured scheduling group:
#   setsid bash -c 'echo -15 > /proc/self/autogroup; bench/wan.sh'
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pin_cores "$0" "$@"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
links="${LINKS:-0/0 4/1000 40/100 150/20}"
workspaces="${WORKSPACES:-1 2 3}"
reps="${REPS:-3}"
[ -x "$build/korvane" ] && [ -x "$build/korvane-pack" ] ||
  { echo "no $build/korvane or korvane-pack: build first (cmake --build $build)" >&2; exit 1; }
command -v rsync > /dev/null || { echo "missing rsync (scripts/install-deps.sh)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-wan-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/sandbox/session.sh"
sandbox_session "$scratch" bench-token
# ssh through the link's relay, or straight to the host on plain loopback.
ssh_through() {
  ssh_cmd=(ssh -q -T -p "$(sandbox_state "$1")" -i "$HOME/.korvane/.kv_ident"
    -o StrictHostKeyChecking=accept-new -o "UserKnownHostsFile=$HOME/.korvane/known_hosts"
    -o LogLevel=ERROR)
}
ssh_through link_port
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
    1) [ -d "$ws" ] || SOURCES=500 CSV_MB=30 RANDOM_MB=20 bash "$here/bench/make-workspace.sh" "$ws" > /dev/null
       printf '%s\n' "$entry" > "$ws/main.py"; target=$ws member=. run_file=main.py ;;
    2) [ -d "$ws" ] || bash "$here/bench/make-workspace.sh" "$ws" dataset > /dev/null
       printf '%s\n' "$entry" > "$ws/main.py"; target=$ws member=. run_file=main.py ;;
    3) mkdir -p "$ws"; printf '%s\n' "$entry" > "$ws/train.py"; target=$ws/train.py member=train.py run_file=train.py ;;
  esac
}

with_korvane() {
  /usr/bin/time -f %M -o "$scratch/rss" "$build/korvane" "$target" > /dev/null
  rss+=("$(tail -1 "$scratch/rss")")
}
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
read -r -a methods <<< "${METHODS:-korvane tar rsync}"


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

# The floor's first part: one ssh connection that runs the entry, median of 3.
run_ms() {
  local t=() dir="/tmp/kv_bench_floor"
  printf '%s\n' "$entry" | "${ssh_cmd[@]}" "$host" "mkdir -p $dir && cat > $dir/$run_file"
  for _ in 1 2 3; do t+=("$(ms remote "cd $dir && python3 -u $run_file")"); done
  remote "rm -rf $dir"
  printf '%s\n' "${t[@]}" | median whole
}
# The archive alone over the link, korvane-pack against tar | pigz -6.
# The host counts what came, so that nothing stands between the archive's
# writer and ssh (a tee there copies in 8 KiB writes, and ssh reads them so).
sent_by() {
  "$@" | "${ssh_cmd[@]}" "$host" "wc -c" > "$scratch/sent"
}
with_pack() { sent_by "$build/korvane-pack" "$target"; }
with_pigz() { sent_by bash -c 'tar -cf - -C "$1" "$2" | pigz -6' sh "$ws" "$member"; }
race_archives() {
  local m r t=() b=()
  for ((r = 0; r < reps; r++)); do
    for m in pack pigz; do
      t+=("$m $(ms "with_$m")")
      b+=("$m $(cat "$scratch/sent")")
    done
  done
  for m in pack pigz; do
    printf '    %s alone: %d ms, %s MB\n' "$m" \
      "$(printf '%s\n' "${t[@]}" | awk -v m=$m '$1 == m { print $2 }' | median whole)" \
      "$(mb "$(printf '%s\n' "${b[@]}" | awk -v m=$m '$1 == m { print $2 }' | median whole)")"
  done
}
level6_bytes() { tar -cf - -C "$1" "$2" | pigz -6 | wc -c; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; pinned to ${pin:-all}; $reps reps"
for l in $links; do
  rtt=${l%/*} mbit=${l#*/}
  echo
  if [ "$l" = 0/0 ]; then
    sandbox_link off
    ssh_through ssh_port
    remote true
    start=$(date +%s%N)
    head -c $((256 << 20)) /dev/zero | "${ssh_cmd[@]}" "$host" "cat > /dev/null"
    rate=$(awk -v n=$((256 << 20)) -v t=$(($(date +%s%N) - start)) 'BEGIN { printf "%d", n / (t / 1e9) }')
    echo "link: plain loopback; ssh takes $(mb "$rate") MB/s"
  else
    ssh_through link_port
    remote true  # the relay's host key, remembered
    rate=$((mbit * 125000))
    echo "link: $rtt ms round trip, $mbit Mbit/s each way"
  fi
  for w in $workspaces; do
    prepare "$w"
    # Warm the page cache and learn the sizes, on an unshaped link.
    sandbox_link off
    [ "$l" = 0/0 ] || sandbox_control ticket-port link
    rss=()
    with_korvane
    results_bytes=$(level6_bytes "$ws" results)
    rm -rf "$ws/results"
    up_bytes=$(level6_bytes "$ws" "$member")
    [ "$l" = 0/0 ] || sandbox_link "$rtt" "$mbit"
    floor=$(awk -v u="$up_bytes" -v d="$results_bytes" -v r="$rate" -v s="$(run_ms)" \
      'BEGIN { printf "%d", s + (u + d) * 1000 / r }')
    runs=() rss=()
    for ((r = 0; r < reps; r++)); do
      for m in "${methods[@]}"; do measure "$m"; done
    done
    printf '  workspace %s: %s MB (%d files); up %s MB, results %s MB at level 6; floor %d ms\n' \
      "$w" "$(du -sm "$ws" | cut -f1)" "$(find "$ws" -type f | wc -l)" "$(mb "$up_bytes")" \
      "$(mb "$results_bytes")" "$floor"
    for m in "${methods[@]}"; do
      t=$(column_median "$m" 1)
      printf '    %-8s %8d ms  %5.2fx the floor  up %7s MB  down %7s MB  connections %2d\n' \
        "$m" "$t" "$(awk -v a="$t" -v b="$floor" 'BEGIN { print a / b }')" \
        "$(mb "$(column_median "$m" 2)")" "$(mb "$(column_median "$m" 3)")" "$(column_median "$m" 4)"
    done
    printf '    korvane peak resident memory %s KiB (the most of %d runs)\n' \
      "$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)" "${#rss[@]}"
    [ "${PACK:-}" = 1 ] && race_archives
  done
done
sandbox_link off
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
