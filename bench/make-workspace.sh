#!/usr/bin/env bash
# Generates a benchmark workspace in the folder named by its first argument:
#   bench/make-workspace.sh DIR            about 2000 small source files, a
#                                          100 MB CSV and 64 MB of random bytes
#   bench/make-workspace.sh DIR dataset    a dataset of 300 MB of files that are
#                                          already compressed (random bytes named
#                                          .jpg and .npz) and 20 small sources
# SOURCES=2000 CSV_MB=100 RANDOM_MB=64 (the defaults) size the generated one.
set -euo pipefail
ws=$1
kind=${2:-generated}
echo "generating the $kind workspace in $ws ..."
mkdir -p "$ws"
if [ "$kind" = dataset ]; then
  mkdir -p "$ws/data/images" "$ws/data/arrays" "$ws/src"
  for i in $(seq -w 1 100); do head -c 2000000 /dev/urandom > "$ws/data/images/img_$i.jpg"; done
  for i in $(seq -w 1 10); do head -c 10000000 /dev/urandom > "$ws/data/arrays/part_$i.npz"; done
  for i in $(seq 1 20); do
    awk -v n="$i" 'BEGIN { for (l = 0; l < 60; l++)
      printf "def step_%d_%d(batch):\n    return [x * %d for x in batch]\n", n, l, l }' \
      > "$ws/src/stage_$i.py"
  done
  exit 0
fi
[ "$kind" = generated ] || { echo "unknown workspace kind $kind" >&2; exit 1; }
# Small source files in 40 folders, each a few KiB of varied code.
awk -v root="$ws/src" -v files="${SOURCES:-2000}" 'BEGIN {
  srand(7);
  for (d = 0; d < 40; d++) system("mkdir -p " root "/pkg" d);
  for (f = 0; f < files; f++) {
    path = root "/pkg" (f % 40) "/module_" f ".py";
    lines = 40 + int(rand() * 160);
    for (l = 0; l < lines; l++) {
      printf "def handler_%d_%d(value, scale=%d):\n    return value * scale + %d  # step %d\n",
             f, l, int(rand() * 100), int(rand() * 100000), l > path;
    }
    close(path);
  }
}'
# A CSV of measurements.
awk -v size="$((${CSV_MB:-100} * 1000000))" 'BEGIN {
  srand(11);
  print "id,timestamp,sensor,value,label";
  for (i = 0; bytes < size; i++) {
    line = sprintf("%d,2024-06-%02d %02d:%02d:%02d,sensor-%03d,%.6f,%s", i, 1 + i % 28,
                   i % 24, i % 60, (i * 7) % 60, i % 500, rand() * 1000,
                   (rand() < 0.5 ? "normal" : "anomaly"));
    print line;
    bytes += length(line) + 1;
  }
}' > "$ws/measurements.csv"
# Bytes that no compressor can shrink.
head -c $((${RANDOM_MB:-64} * 1024 * 1024)) /dev/urandom > "$ws/weights.bin"
