#!/usr/bin/env bash
# Generates the benchmark workspace in the folder named by its argument: about
# 2000 small source files, a 100 MB CSV and 64 MB of random bytes.
set -euo pipefail
ws=$1
echo "generating the workspace in $ws ..."
mkdir -p "$ws"
# About 2000 small source files in 40 folders, each a few KiB of varied code.
awk -v root="$ws/src" 'BEGIN {
  srand(7);
  for (d = 0; d < 40; d++) system("mkdir -p " root "/pkg" d);
  for (f = 0; f < 2000; f++) {
    path = root "/pkg" (f % 40) "/module_" f ".py";
    lines = 40 + int(rand() * 160);
    for (l = 0; l < lines; l++) {
      printf "def handler_%d_%d(value, scale=%d):\n    return value * scale + %d  # step %d\n",
             f, l, int(rand() * 100), int(rand() * 100000), l > path;
    }
    close(path);
  }
}'
# A 100 MB CSV of measurements.
awk 'BEGIN {
  srand(11);
  print "id,timestamp,sensor,value,label";
  for (i = 0; bytes < 100000000; i++) {
    line = sprintf("%d,2024-06-%02d %02d:%02d:%02d,sensor-%03d,%.6f,%s", i, 1 + i % 28,
                   i % 24, i % 60, (i * 7) % 60, i % 500, rand() * 1000,
                   (rand() < 0.5 ? "normal" : "anomaly"));
    print line;
    bytes += length(line) + 1;
  }
}' > "$ws/measurements.csv"
# 64 MB that no compressor can shrink.
head -c $((64 * 1024 * 1024)) /dev/urandom > "$ws/weights.bin"
