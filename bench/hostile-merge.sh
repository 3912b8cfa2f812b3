#!/usr/bin/env bash
# Hostile-merge benchmark, run by hand: result archives made to strain the
# merge (many tiny files at growing path depth, a great many hard links to one
# file, names at the limits, size fields that overflow), each merged into an
# empty folder by `korvane-pack --merge`, as the results step merges. Prints
# per archive its entries, the wall time, the time per entry and the peak
# resident memory (/usr/bin/time -v) against the 64 MiB bound; the deep rows
# show whether the time per entry grows linearly with the depth.
#
#   bench/hostile-merge.sh [BUILD_DIR]    (default: build)
#   ENTRIES=20000 LINKS_N=100000 (the defaults)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
entries="${ENTRIES:-20000}"
links_n="${LINKS_N:-100000}"
[ -x "$build/korvane-pack" ] || { echo "no $build/korvane-pack: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (the time package)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-hostile-merge-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# make KIND DEPTH OUT: writes the hostile archive of that kind.
make() {
  python3 - "$1" "$2" "$3" "$entries" "$links_n" << 'EOF'
import gzip, io, sys, tarfile
kind, depth, out, entries, links = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
raw = io.BytesIO()
tar = tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT)
def add(name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.size, info.linkname, info.mtime = kind, len(data), link, 1700000000
    tar.addfile(info, io.BytesIO(data) if data else None)
if kind == "deep":
    for i in range(entries):
        add("/".join(f"d{k}" for k in range(depth)) + f"/f{i}", b"x")
elif kind == "hardlinks":
    add("target.bin", b"t" * 64)
    for i in range(links):
        add(f"h/{i // 1000}/l{i}", kind=tarfile.LNKTYPE, link="target.bin")
elif kind == "limits":
    for i in range(entries // 10):
        add(f"{i:06d}" + "n" * 249, b"x")
        add("/".join(["p" * 200] * 20) + f"/{i}", b"x")
if kind == "overflow":
    tar.close()
    block = bytearray(512)
    block[0:5] = b"a.bin"
    block[100:108] = b"0000644\0"
    block[124:136] = b"\xff" * 12  # base-256, every bit set
    block[156:157] = b"0"
    block[257:263] = b"ustar\0"
    block[263:265] = b"00"
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    data = bytes(block) + b"\0" * 1024
else:
    tar.close()
    data = raw.getvalue()
with open(out, "wb") as f:
    f.write(gzip.compress(data, 1))
EOF
}

printf '%-10s %6s %9s %9s %12s %12s %s\n' archive depth entries ms us/entry max_rss_kib status
run() {
  local kind="$1" depth="$2" n="$3"
  local gz="$scratch/$kind-$depth.tar.gz" into="$scratch/into-$kind-$depth"
  make "$kind" "$depth" "$gz"
  mkdir -p "$into"
  local start end status=ok
  start=$(date +%s%N)
  /usr/bin/time -v "$build/korvane-pack" --merge "$gz" "$into" 2> "$scratch/err" > /dev/null ||
    status=error
  end=$(date +%s%N)
  local rss ms
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$scratch/err")
  ms=$(((end - start) / 1000000))
  [ "$rss" -le 65536 ] || status="$status,OVER-64MiB"
  printf '%-10s %6s %9s %9s %12s %12s %s\n' "$kind" "$depth" "$n" "$ms" \
    "$(awk -v t="$ms" -v n="$n" 'BEGIN { printf "%.1f", t * 1000 / n }')" "$rss" "$status"
  rm -rf "$into"
}
for depth in 1 4 16 64; do run deep "$depth" "$entries"; done
run hardlinks 3 "$links_n"
run limits 20 "$((entries / 5))"
run overflow 0 1
