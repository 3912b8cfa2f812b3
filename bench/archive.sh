#!/usr/bin/env bash
# Archive benchmark, run by hand: packs a generated workspace with korvane-pack
# and with the usual tar pipelines, and prints wall-time ratios (medians),
# compressed sizes against gzip -6, and korvane-pack's peak resident memory on
# a 1 GiB workspace.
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
for tool in tar gzip pigz /usr/bin/time awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
ws="$scratch/workspace"

bash "$here/bench/make-workspace.sh" "$ws"
echo "workspace: $(find "$ws" -type f | wc -l) files, $(du -sm "$ws" | cut -f1) MB"

ms() {  # wall time of a shell command line, in milliseconds
  local start end
  start=$(date +%s%N)
  bash -c "$1" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

names=("korvane-pack" "tar -czf" "tar | pigz -6")
commands=("'$pack' '$ws'" "tar -czf - -C '$ws' ." "tar -cf - -C '$ws' . | pigz -6")
for c in "${commands[@]}"; do bash -c "$c" > /dev/null; done  # warm the page cache
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times
for ((r = 0; r < reps; r++)); do
  for i in "${!commands[@]}"; do times[$i]+="$(ms "${commands[$i]}") "; done
done
declare -a medians
for i in "${!commands[@]}"; do medians[$i]=$(tr ' ' '\n' <<< "${times[$i]}" | grep . | median); done

echo
echo "wall time, median of $reps runs on $(nproc) cores (load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)):"
for i in "${!commands[@]}"; do
  ratio=$(awk -v a="${medians[0]}" -v b="${medians[$i]}" 'BEGIN { printf "%.2f", a / b }')
  printf "  %-16s %7d ms   korvane-pack / this = %sx\n" "${names[$i]}" "${medians[$i]}" "$ratio"
done

packed=$("$pack" "$ws" | wc -c)
gzipped=$(tar -cf - -C "$ws" . | gzip -6 | wc -c)
pigzed=$(tar -cf - -C "$ws" . | pigz -6 | wc -c)
echo
echo "compressed size:"
printf "  %-16s %12d bytes  (%+.3f%% against gzip -6)\n" "korvane-pack" "$packed" \
  "$(awk -v a="$packed" -v b="$gzipped" 'BEGIN { print (a - b) * 100 / b }')"
printf "  %-16s %12d bytes\n" "tar | gzip -6" "$gzipped"
printf "  %-16s %12d bytes  (%+.3f%% against gzip -6)\n" "tar | pigz -6" "$pigzed" \
  "$(awk -v a="$pigzed" -v b="$gzipped" 'BEGIN { print (a - b) * 100 / b }')"

# 1 GiB: the CSV and the random bytes linked in again and again (hard links
# cost no disk, and the walk reads each one as a file of its own).
big="$scratch/big"
mkdir -p "$big"
cp -al "$ws/src" "$big/src"
for i in 1 2 3 4 5 6 7 8; do ln "$ws/measurements.csv" "$big/measurements-$i.csv"; done
for i in 1 2 3 4; do ln "$ws/weights.bin" "$big/weights-$i.bin"; done
echo
rss=$(/usr/bin/time -v "$pack" "$big" 2>&1 > /dev/null | awk -F: '/Maximum resident/ { gsub(/ /, "", $2); print $2 }')
printf "peak resident memory of korvane-pack on %d MB: %d KiB (%.1f MiB)\n" \
  "$(du -sm --count-links "$big" | cut -f1)" "$rss" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
