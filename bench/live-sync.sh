#!/usr/bin/env bash
# Live-sync benchmark, run by hand: a run on the sandbox GPU host, behind the
# emulated link, that prints a line stamped with its time every 100 ms for
# RUN_SECONDS, writes a checkpoint of CKPT_MB random bytes (a new version of
# model.pt, and a file of its own) every 8 s and leaves it alone, and
# rewrites rolling.pt (1 MB) every second. Prints, with the live syncs on and
# with --sync=off, medians over REPS runs of: how long each checkpoint took
# from its close on the host to its whole arrival in the local folder, the
# most the output's lines arrived after they were printed, and the bytes that
# came down the link in all.
#
#   bench/live-sync.sh [BUILD_DIR]    (default: build)
#   LINK=40/100 REPS=3 CKPT_MB=20 RUN_SECONDS=40 (the defaults: ms round trip / Mbit/s)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
link="${LINK:-40/100}"
reps="${REPS:-3}"
ckpt_mb="${CKPT_MB:-20}"
run_seconds="${RUN_SECONDS:-40}"
[ -x "$build/korvane" ] || { echo "no $build/korvane: build first" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-live-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$scratch"' EXIT
source "$here/sandbox/session.sh"
source "$here/bench/lib.sh"
sandbox_session "$scratch" bench-token
sandbox_link "${link%/*}" "${link#*/}"

ws="$scratch/ws"
mkdir -p "$ws"
# The host and this machine share the clock: the sandbox host is loopback.
cat > "$ws/main.py" <<PY
import os, time
start = time.time()
next_ckpt, next_roll, n = start + 2, start + 1, 0
while time.time() < start + $run_seconds:
    now = time.time()
    print(f"tick {now:.6f}", flush=True)
    if now >= next_roll:
        with open("rolling.pt", "wb") as f:
            f.write(os.urandom(1000000))
        next_roll += 1
    if now >= next_ckpt and now < start + $run_seconds - 10:
        n += 1
        body = f"version {n}\n".encode() + os.urandom($ckpt_mb * 1000000)
        for name in ("model.pt", f"ckpt_{n}.pt"):
            with open(name, "wb") as f:
                f.write(body)
        print(f"wrote {n} {time.time():.6f}", flush=True)
        next_ckpt += 8
    time.sleep(0.1)
PY

# One run: korvane's output read line by line as it comes, the local folder
# watched every 20 ms; prints "arrival latencies;max output delay;bytes down".
measure() {
  local before after
  before=$(sandbox_control link-stats)
  python3 - "$build/korvane" "$ws" "$@" > "$scratch/measured" <<'PY'
import os, subprocess, sys, threading, time
korvane, ws, *options = sys.argv[1:]
written, arrived, delays = {}, {}, []
run = subprocess.Popen([korvane, *options, ws], stdout=subprocess.PIPE, text=True)
def read():
    for line in run.stdout:
        now = time.time()
        words = line.split()
        if len(words) == 2 and words[0] == "tick":
            delays.append(now - float(words[1]))
        elif len(words) == 3 and words[0] == "wrote":
            written[int(words[1])] = float(words[2])
reader = threading.Thread(target=read)
reader.start()
def look():
    for n in list(written):
        if n in arrived:
            continue
        try:
            with open(os.path.join(ws, f"ckpt_{n}.pt"), "rb") as f:
                if f.read(32).startswith(f"version {n}\n".encode()):
                    arrived[n] = time.time()
        except OSError:
            pass
while run.poll() is None:
    look()
    time.sleep(0.02)
reader.join()
look()  # what the end brought
latencies = [arrived[n] - written[n] if n in arrived else float("inf") for n in sorted(written)]
print(" ".join(f"{x:.1f}" for x in latencies) + f";{max(delays):.3f}")
PY
  after=$(sandbox_control link-stats)
  echo "$(cat "$scratch/measured");$(($(stat_of down_bytes "$after") - $(stat_of down_bytes "$before")))"
  rm -f "$ws"/*.pt "$ws"/*.korvane-*
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; link $link; $reps reps; checkpoints $ckpt_mb MB; runs of $run_seconds s"
for mode in on off; do
  latencies=() delays=() downs=()
  for ((r = 0; r < reps; r++)); do
    IFS=';' read -r l d b <<< "$(measure "--sync=$mode")"
    latencies+=($l) delays+=("$d") downs+=("$b")
    echo "  sync $mode, run $((r + 1)): checkpoints arrived after $l s; output at most $d s late; $((b / 1000000)) MB down"
  done
  printf 'sync %-3s checkpoint arrival median %s s, worst %s s; output delay median of the worst %s s; down %s MB\n' \
    "$mode" "$(printf '%s\n' "${latencies[@]}" | median)" "$(printf '%s\n' "${latencies[@]}" | sort -g | tail -1)" \
    "$(printf '%s\n' "${delays[@]}" | median)" \
    "$(awk -v b="$(printf '%s\n' "${downs[@]}" | median)" 'BEGIN { print b / 1e6 }')"
done
sandbox_link off
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
