# Tells how a run stands, in its exit status, for the list of runs: 0 while
# its supervisor holds the lock, 3 once its end has been written (the results
# wait), 4 when it ended without one (its supervisor gone), 5 when its files
# have gone. Looks only: nothing is changed.
#
# Arguments: run folder, end and lock files.
import os
import sys

RUN_DIR, END, LOCK = sys.argv[1:4]

if os.path.exists(END):
    sys.exit(3)
if supervised(LOCK):
    sys.exit(0)
if os.path.exists(END):  # written just before the lock went
    sys.exit(3)
sys.exit(4 if os.path.isdir(RUN_DIR) else 5)
