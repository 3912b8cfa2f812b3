#!/usr/bin/env python3
"""Fails on an include in src-cli/ that points up the layers.

The layers and their order are CMakeLists.txt's KORVANE_LAYERS, from the
bottom up. A file in src-cli/<layer>/ may include "<other>/name.h" only where
<other> comes no later than its own layer; every include of the program's own
names its folder (the generated version header aside).
"""
import os
import re
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
cmake = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
layers = re.search(r"set\(KORVANE_LAYERS ([^)]*)\)", cmake).group(1).split()
rank = {name: i for i, name in enumerate(layers)}
generated = {"korvane_version.h"}

faults = []
src = os.path.join(root, "src-cli")
for layer in sorted(os.listdir(src)):
    folder = os.path.join(src, layer)
    if not os.path.isdir(folder):
        continue
    if layer not in rank:
        faults.append(f"src-cli/{layer}/ is not a layer of KORVANE_LAYERS")
        continue
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue  # a folder of programs that run elsewhere
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m or m.group(1) in generated:
                    continue
                where = f"src-cli/{layer}/{name}:{number}"
                included = m.group(1).split("/")
                if len(included) != 2 or included[0] not in rank:
                    faults.append(f"{where}: include {m.group(1)} names no layer folder")
                elif rank[included[0]] > rank[layer]:
                    faults.append(f"{where}: {layer} includes {m.group(1)}, a layer above it")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
