#!/usr/bin/env bash
# Generates a dataset-like workspace in the folder named by its argument: about
# 300 MB of files that do not compress (random bytes named as JPEG images,
# NumPy archives and a checkpoint, as a project's data mostly is) and a little
# source: 60 Python files, a README and a requirements file.
set -euo pipefail
ws=$1
echo "generating the dataset workspace in $ws ..."
mkdir -p "$ws"
python3 - "$ws" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(5)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
# 1500 images of 40 to 200 KB (about 180 MB), in 15 folders.
for i in range(1500):
    put(f"{root}/data/images/class{i % 15:02d}/img_{i:05d}.jpg", os.urandom(rng.randint(40_000, 200_000)))
# 30 arrays of 1 to 5 MB (about 90 MB) and one 30 MB checkpoint.
for i in range(30):
    put(f"{root}/data/arrays/shard_{i:03d}.npz", os.urandom(rng.randint(1_000_000, 5_000_000)))
put(f"{root}/checkpoints/model.pt", os.urandom(30_000_000))
# The source: 60 modules of 2 to 10 KB.
for f in range(60):
    lines = []
    size, target = 0, rng.randint(2_000, 10_000)
    while size < target:
        line = (f"def step_{f}_{len(lines)}(batch, lr={rng.randint(1, 99)}e-4):\n"
                f"    return batch * lr + {rng.randint(0, 100000)}  # stage {len(lines)}\n")
        lines.append(line)
        size += len(line)
    put(f"{root}/src/pkg{f % 6}/module_{f}.py", "".join(lines).encode())
put(f"{root}/README.md", b"# Vision experiments\n\nTrain with `python src/train.py`.\n" * 20)
put(f"{root}/requirements.txt", b"torch\nnumpy\npillow\n")
PY
