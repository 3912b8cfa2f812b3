# Stops a run the way a terminal does: SIGINT to the program's process group,
# the grace for it to finish, then SIGTERM and, after a short wait, SIGKILL;
# or ("kill") SIGKILL at once. Waits for the supervisor to write the end, which
# it does once it has stopped what is left of the run. A run whose supervisor
# has gone without an end gets its group killed here. Exits 0 once nothing of
# the run is left, 1 when it may still be running.
#
# Arguments: run folder, process id, lock, end and follower record files, then
# "stop" and the grace in seconds, or "kill".
import os
import signal
import sys
import time

RUN_DIR, PID, LOCK, END, FOLLOWER, HOW = sys.argv[1:7]
GRACE = float(sys.argv[7]) if HOW == "stop" else 0
SHORT_WAIT = 2  # between SIGTERM and SIGKILL, and for the end after SIGKILL


def send(group, sig):
    """Whether the group still had a member to signal."""
    try:
        os.killpg(group, sig)
        return True
    except OSError:
        return False


def ended_within(seconds):
    deadline = time.monotonic() + seconds
    while supervised(LOCK):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def stop():
    stop_follower(FOLLOWER, RUN_DIR)
    try:
        group = int(open(PID).read())
    except (OSError, ValueError):
        group = 0
    if not supervised(LOCK):
        if group > 1 and not os.path.exists(END):
            send(group, signal.SIGKILL)
        return 0
    if group <= 1:
        return 1
    steps = [(signal.SIGKILL, SHORT_WAIT)]
    if HOW == "stop":
        steps = [(signal.SIGINT, GRACE), (signal.SIGTERM, SHORT_WAIT)] + steps
    for sig, wait in steps:
        if not send(group, sig) or ended_within(wait):
            break
    # The supervisor stops the program's helpers before it writes the end.
    return 0 if ended_within(3 * SHORT_WAIT) else 1


sys.exit(stop())
