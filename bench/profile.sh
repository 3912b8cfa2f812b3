#!/usr/bin/env bash
# Where a whole run's processor time goes, run by hand: one korvane run on the
# sandbox GPU host (plain loopback, or through the link emulator) recorded by
# `perf record` on the pinned cores, everything on them counted: korvane, ssh,
# the host's sshd, its unpacking tar and decompressor, the run's Python, the
# host's fetch, and the time the cores sat idle ("swapper"). Prints the wall
# time, the step lines' times and the share of each program (and, with
# DSO=1, of each program's libraries: ssh's cipher in libcrypto, zlib).
# Needs perf (Debian's linux-perf) and kernel.perf_event_paranoid <= 2.
#
#   bench/profile.sh [BUILD_DIR]    (default: build)
#   LINK=0/0 (plain loopback; RTT_MS/MBIT through the emulator)
#   WORKSPACE=1 (as bench/wan.sh: 1 generated, 2 a dataset, 3 a script)
#   PIN=0,1 (the cores, as bench/wan.sh)
#   RESULT_MB=5 (the megabytes of random results the run writes)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pin_cores "$0" "$@"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
link="${LINK:-0/0}"
[ -x "$build/korvane" ] || { echo "no $build/korvane: build first" >&2; exit 1; }
command -v perf > /dev/null || { echo "missing perf (apt-get install linux-perf)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-profile-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/sandbox/session.sh"
sandbox_session "$scratch" bench-token

entry='import os
os.makedirs("results", exist_ok=True)
with open("results/output.bin", "wb") as f:
    chunk = os.urandom(1000000)  # repeated 1 MB back, out of reach of DEFLATE
    for _ in range('"${RESULT_MB:-5}"'):
        f.write(chunk)'
ws="$scratch/ws"
case ${WORKSPACE:-1} in
  1) SOURCES=500 CSV_MB=30 RANDOM_MB=20 bash "$here/bench/make-workspace.sh" "$ws" > /dev/null
     printf '%s\n' "$entry" > "$ws/main.py"; target=$ws ;;
  2) bash "$here/bench/make-workspace.sh" "$ws" dataset > /dev/null
     printf '%s\n' "$entry" > "$ws/main.py"; target=$ws ;;
  3) mkdir -p "$ws"; printf '%s\n' "$entry" > "$ws/train.py"; target=$ws/train.py ;;
esac
[ "$link" = 0/0 ] || sandbox_link "${link%/*}" "${link#*/}"

# A first run warms the page cache and remembers the host's key.
"$build/korvane" "$target" > /dev/null
rm -rf "$ws/results"
start=$(date +%s%N)
perf record -q -a -C "${pin:-0-$(($(nproc) - 1))}" -o "$scratch/perf.data" -- \
  "$build/korvane" "$target" > "$scratch/out" 2>&1
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); link $link; workspace ${WORKSPACE:-1};" \
  "wall $((($(date +%s%N) - start) / 1000000)) ms under perf"
sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$scratch/out" | grep -a -o '\[[0-9]/6\][^(]*([0-9.]*s)' | sort -u
sort=comm
[ "${DSO:-}" = 1 ] && sort=comm,dso
perf report -i "$scratch/perf.data" --sort "$sort" --stdio 2> /dev/null |
  grep -v '^#' | grep -v '^$' | head -20
