# Follows a run: streams its output files from byte offsets as frames on
# standard output, and ends with the frame of its end once both are drained:
# the exit status the supervisor wrote, or the word that the run ended without
# one (its supervisor gone, its lock free, no end written). After the exit
# status it becomes the fetch command, which writes the results archive in
# the same session; a run without one is stopped before its results are
# fetched, so that session ends there.
#
# One korvane follows a run at a time. The follower record holds the process
# id of the follower and the word of the korvane it follows for. A korvane's
# first session claims the run ("+" before its word): a follower for another
# korvane is told to end with the taken frame, which that korvane reports.
# Its later sessions (the connection made again) only take the run back from
# a follower of their own korvane, left from the lost connection; once another
# korvane has claimed the run they end at once with the taken frame.
#
# Arguments: run folder, output, errors, end, lock and follower record files,
# the two offsets, the frame kinds (hello, output, errors, status, lost,
# taken), the fetch command line and the korvane's word.
import os
import sys
import time

RUN_DIR, OUT, ERR, END, LOCK, FOLLOWER = sys.argv[1:7]
OFFSETS = int(sys.argv[7]), int(sys.argv[8])
HELLO, OUTPUT, ERRORS, STATUS, LOST, TAKEN = (bytes([k]) for k in sys.argv[9].encode())
FETCH = sys.argv[10]
CLAIMS = sys.argv[11].startswith("+")
WORD = sys.argv[11].lstrip("+")
CHUNK = 65536
TOLD_WAIT = 2  # for a follower told that the run was taken, before it is killed
taken = False  # told so

stream = sys.stdout.buffer


def put(kind, payload=b""):
    stream.write(kind + b"%d\n" % len(payload) + payload)
    stream.flush()


def end_status():
    """The status the supervisor wrote: "exit N", or "signal N" as a shell
    reports it (128 + N); None while there is none."""
    try:
        how, number = open(END).read().split()
        return int(number) + (128 if how == "signal" else 0)
    except (OSError, ValueError):
        return None


def ending(look_at_lock):
    """The frame that ends the stream once it is drained, None while the run
    goes on."""
    status = end_status()
    if status is None and look_at_lock and not supervised(LOCK):
        status = end_status()  # written just before the lock went
        if status is None:
            return LOST, b""
    return None if status is None else (STATUS, b"%d" % status)


def whole(data, final):
    """data without a multi-byte character cut off at its end, which the next
    read completes; all of it once nothing more can come."""
    for back in range(1, min(4, len(data)) + 1):
        byte = data[-back]
        if byte & 0xC0 != 0x80:  # the first byte of a character
            need = 2 if byte >= 0xC0 else 1
            need = 3 if byte >= 0xE0 else need
            need = 4 if byte >= 0xF0 else need
            return data[:-back] if back < need and not final else data
    return data


def on_taken(signum, frame):
    global taken
    taken = True


def take_over():
    """Whether this session follows the run: it claims it, or the run is
    still its korvane's. The record is changed under its lock, so that two
    sessions never both follow."""
    fd = os.open(FOLLOWER, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        words = os.read(fd, 4096).split()
        owner = words[1].decode() if len(words) > 1 else WORD
        if owner != WORD:
            if not CLAIMS:
                return False
            deadline = time.monotonic() + TOLD_WAIT
            if stop_follower(FOLLOWER, RUN_DIR, signal.SIGUSR1):
                while stop_follower(FOLLOWER, RUN_DIR, 0) and time.monotonic() < deadline:
                    time.sleep(0.02)
        stop_follower(FOLLOWER, RUN_DIR)
        os.ftruncate(fd, 0)
        os.pwrite(fd, b"%d %s" % (os.getpid(), WORD.encode()), 0)
        return True
    finally:
        os.close(fd)


def follow():
    """Whether the run ended with its exit status."""
    signal.signal(signal.SIGUSR1, on_taken)
    if not take_over():
        put(TAKEN)
        return False
    put(HELLO)
    try:
        files = [open(name, "rb") for name in (OUT, ERR)]
    except OSError:
        put(LOST)  # the run's files have gone: nothing to follow
        return False
    for f, offset in zip(files, OFFSETS):
        f.seek(offset)
    began = quiet = checked = time.monotonic()
    end = None
    while True:
        if taken:
            put(TAKEN)
            return False
        now = time.monotonic()
        if end is None:
            look = now - checked >= 1
            checked = now if look else checked
            end = ending(look)
        sent = False
        for kind, f in zip((OUTPUT, ERRORS), files):
            data = f.read(CHUNK)
            # Past the end of a finished run, a character cut off stays so.
            keep = whole(data, end is not None and len(data) < CHUNK)
            if len(keep) < len(data):
                f.seek(len(keep) - len(data), os.SEEK_CUR)
            if keep:
                put(kind, keep)
                sent = True
        if sent:
            quiet = now
            continue
        if end is not None:
            put(*end)
            return end[0] == STATUS
        if now - quiet >= 1:
            put(HELLO)
            quiet = now
        # A short program's end is not waited for: its first seconds are
        # looked at more often.
        time.sleep(0.01 if now - began < 2 else 0.05)


if follow():
    os.execvp("sh", ["sh", "-c", FETCH])
