# Follows a run: streams its output file from a byte offset on standard
# output, each record the supervisor wrote there as it is (a record has the
# shape of a frame), and ends with the frame of its end once it is drained:
# the exit status the supervisor wrote, or the word that the run ended without
# one (its supervisor gone, its lock free, no end written). After the exit
# status it runs the fetch command and sends the results archive it writes in
# frames of their own, then the fetch's exit status in a frame, and waits for
# korvane's word on standard input: on the removal word it runs the removal
# and exits with its status; on anything else, or the input's end, it exits 1
# and nothing is removed. A run without an exit status is stopped before its
# results are fetched, so that session ends there.
#
# Arguments: run folder, output, end, lock and follower record files, the
# offset (where a record begins), the frame kinds (hello, status, lost,
# results, fetched), the fetch command line, the removal word and the removal
# command line.
import os
import subprocess
import sys
import time

RUN_DIR, OUT, END, LOCK, FOLLOWER = sys.argv[1:6]
OFFSET = int(sys.argv[6])
HELLO, STATUS, LOST, RESULTS, FETCHED = (bytes([k]) for k in sys.argv[7].encode())
FETCH, REMOVE_WORD, REMOVE = sys.argv[8:11]
CHUNK = 65536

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


def records(data):
    """How many bytes of data make whole records: a record being written
    stays for the next read."""
    at = 0
    while True:
        line_end = data.find(b"\n", at)
        if line_end < 0:
            return at
        following = line_end + 1 + int(data[at + 1 : line_end])
        if following > len(data):
            return at
        at = following


def follow():
    """Whether the run ended with its exit status."""
    stop_follower(FOLLOWER, RUN_DIR)
    with open(FOLLOWER, "w") as record:
        record.write(str(os.getpid()))
    put(HELLO)
    try:
        output = open(OUT, "rb")
    except OSError:
        put(LOST)  # the run's files have gone: nothing to follow
        return False
    output.seek(OFFSET)
    began = quiet = checked = time.monotonic()
    end = None
    pending = b""
    while True:
        now = time.monotonic()
        if end is None:
            look = now - checked >= 1
            checked = now if look else checked
            end = ending(look)
        pending += output.read(CHUNK)
        whole = records(pending)
        if whole:
            stream.write(pending[:whole])
            stream.flush()
            pending = pending[whole:]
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


def send_results():
    """The fetch's archive in frames, then its exit status; then the removal
    when korvane, having merged the results, says so."""
    fetch = subprocess.Popen(["sh", "-c", FETCH], stdout=subprocess.PIPE)
    while True:
        data = os.read(fetch.stdout.fileno(), CHUNK)
        if not data:
            break
        put(RESULTS, data)
    put(FETCHED, b"%d" % fetch.wait())
    word = sys.stdin.buffer.readline()
    if word != REMOVE_WORD.encode() + b"\n":
        return 1
    return subprocess.call(["sh", "-c", REMOVE])


if follow():
    sys.exit(send_results())
