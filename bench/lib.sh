# Sourced by the benchmarks: what more than one of them measures with.
#
# `median [whole]`: the median of the numbers on standard input, one a line;
# for an even count the mean of the middle two, rounded down with "whole".
# `ms COMMAND [ARG]...`: runs the command, its output discarded, and prints its
# wall time in milliseconds.
# `stat_of KEY TEXT`: the number after KEY= in TEXT (a sandbox statistics line).
# `pin_cores "$0" "$@"`: runs the sourcing script again pinned to the cores in
# PIN (0,1 unless set; set and empty: not pinned), unless it already is; sets
# pin to them.
median() {
  sort -n | awk -v whole="${1:-}" '{ v[NR] = $1 } END {
    if (NR % 2) { print v[(NR + 1) / 2]; exit }
    m = (v[NR / 2] + v[NR / 2 + 1]) / 2
    print whole ? int(m) : m
  }'
}

ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

stat_of() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<< "$2"; }

pin_cores() {
  pin=${PIN-0,1}
  if [ -n "$pin" ] && [ "${KORVANE_BENCH_PINNED:-}" != "$pin" ]; then
    KORVANE_BENCH_PINNED=$pin exec taskset -c "$pin" "$@"
  fi
}
