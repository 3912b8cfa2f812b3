#!/usr/bin/env bash
# Archive benchmark, run by hand: packs two generated workspaces with
# korvane-pack and with the usual tar pipelines, and prints wall-time ratios
# (medians), compressed sizes, and korvane-pack's peak resident memory on a
# 1 GiB workspace, with the workers it picks and with 64 asked for.
#
# - the shared workspace (make-workspace.sh): sources, a CSV, random bytes;
# - the dataset workspace (make-dataset-workspace.sh): 300 MB that does not
#   compress, named as images, arrays and a checkpoint, plus a little source;
#   packed also with the record the merge compares with (--manifest), whose
#   content hashes are the cost the upload pays for it.
#
#   bench/archive.sh [BUILD_DIR]     (default: build; REPS=5 repetitions)
#
# On a machine that others are loading, give the run its own, favoured
# scheduling group so the figures compare the tools rather than the load:
#   setsid bash -c 'echo -15 > /proc/self/autogroup; bench/archive.sh'
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
pack="$build/korvane-pack"
reps="${REPS:-5}"
[ -x "$pack" ] || { echo "no $pack: build first (cmake --build $build)" >&2; exit 1; }
for tool in tar gzip pigz python3 /usr/bin/time awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
ws="$scratch/workspace"
ds="$scratch/dataset"
bash "$here/bench/make-workspace.sh" "$ws"
bash "$here/bench/make-dataset-workspace.sh" "$ds"

source "$here/bench/lib.sh"
bytes() { bash -c "$1" | wc -c; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.3f%%", (a - b) * 100 / b }'; }

# race NAME COMMAND [NAME COMMAND]...: the median wall time of each command
# line, the repetitions interleaved, and korvane-pack's (the first) against it.
race() {
  local -a names=() commands=()
  while (($#)); do names+=("$1"); commands+=("$2"); shift 2; done
  local c i r load_before
  for c in "${commands[@]}"; do bash -c "$c" > /dev/null; done  # warm the page cache
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  local -A times=()
  for ((r = 0; r < reps; r++)); do
    for i in "${!commands[@]}"; do times[$i]+="$(ms bash -c "${commands[$i]}") "; done
  done
  local -a medians=()
  for i in "${!commands[@]}"; do medians[$i]=$(tr ' ' '\n' <<< "${times[$i]}" | grep . | median whole); done
  echo "wall time, median of $reps runs on $(nproc) cores (load average before: $load_before," \
    "after: $(cut -d' ' -f1-3 /proc/loadavg)):"
  for i in "${!commands[@]}"; do
    printf "  %-16s %7d ms   korvane-pack / this = %sx   (runs: %s)\n" "${names[$i]}" \
      "${medians[$i]}" "$(awk -v a="${medians[0]}" -v b="${medians[$i]}" 'BEGIN { printf "%.2f", a / b }')" \
      "${times[$i]% }"
  done
}

echo
echo "== shared workspace: $(find "$ws" -type f | wc -l) files, $(du -sm "$ws" | cut -f1) MB"
race "korvane-pack" "'$pack' '$ws'" "tar -czf" "tar -czf - -C '$ws' ." \
  "tar | pigz -6" "tar -cf - -C '$ws' . | pigz -6"
packed=$(bytes "'$pack' '$ws'")
gzipped=$(bytes "tar -cf - -C '$ws' . | gzip -6")
pigzed=$(bytes "tar -cf - -C '$ws' . | pigz -6")
echo "compressed size:"
printf "  %-16s %12d bytes  (%s against gzip -6, %s against pigz -6)\n" "korvane-pack" "$packed" \
  "$(percent "$packed" "$gzipped")" "$(percent "$packed" "$pigzed")"
printf "  %-16s %12d bytes\n" "tar | gzip -6" "$gzipped"
printf "  %-16s %12d bytes  (%s against gzip -6)\n" "tar | pigz -6" "$pigzed" \
  "$(percent "$pigzed" "$gzipped")"

echo
echo "== dataset workspace: $(find "$ds" -type f | wc -l) files, $(du -sm "$ds" | cut -f1) MB"
race "korvane-pack" "'$pack' '$ds'" "tar | pigz -6" "tar -cf - -C '$ds' . | pigz -6"
echo "the upload's record (statuses and content hashes) against none:"
race "with the record" "'$pack' --manifest '$ds'" "without" "'$pack' '$ds'"
packed=$(bytes "'$pack' '$ds'")
pigzed=$(bytes "tar -cf - -C '$ds' . | pigz -6")
tarred=$(bytes "tar -cf - -C '$ds' .")
echo "compressed size:"
printf "  %-16s %12d bytes  (%s against pigz -6)\n" "korvane-pack" "$packed" \
  "$(percent "$packed" "$pigzed")"
printf "  %-16s %12d bytes  (%s against the plain tar)\n" "tar | pigz -6" "$pigzed" \
  "$(percent "$pigzed" "$tarred")"

# 1 GiB: the CSV and the random bytes linked in again and again (hard links
# cost no disk, and the walk reads each one as a file of its own).
big="$scratch/big"
mkdir -p "$big"
cp -al "$ws/src" "$big/src"
for i in 1 2 3 4 5 6 7 8; do ln "$ws/measurements.csv" "$big/measurements-$i.csv"; done
for i in 1 2 3 4; do ln "$ws/weights.bin" "$big/weights-$i.bin"; done
echo
rss() { /usr/bin/time -v "$@" 2>&1 > /dev/null | awk -F: '/Maximum resident/ { gsub(/ /, "", $2); print $2 }'; }
mb=$(du -sm --count-links "$big" | cut -f1)
for workers in "" 64; do
  kib=$(rss "$pack" ${workers:+--workers "$workers"} "$big")
  printf "peak resident memory of korvane-pack%s on %d MB: %d KiB (%.1f MiB)\n" \
    "${workers:+ --workers $workers}" "$mb" "$kib" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
done
