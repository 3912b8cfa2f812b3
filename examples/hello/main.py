"""A tiny training job: prints its progress and writes its result under out/."""
import os
import sys
import time

epochs = int(sys.argv[sys.argv.index("--epochs") + 1]) if "--epochs" in sys.argv else 3
os.makedirs("out", exist_ok=True)
loss = 1.0
for epoch in range(1, epochs + 1):
    loss *= 0.5
    print(f"epoch {epoch}/{epochs}  loss {loss:.4f}", flush=True)
    time.sleep(0.3)
with open(os.path.join("out", "result.txt"), "w") as f:
    f.write(f"trained {epochs} epochs, final loss {loss:.4f}\n")
print("wrote out/result.txt")
