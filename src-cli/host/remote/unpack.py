# Unpacks the upload into the run folder as it arrives on standard input: one
# gzip member, decompressed here and handed to tar as a plain archive. Stops
# at the member's end, not at the end of the input: the session's input goes
# on with korvane's word after the results, for the follower (korvane sends
# nothing after the archive before the unpack has been answered, so that the
# reads here may be large). Exits with tar's status, or 1 for an archive that
# is cut short or garbled.
#
# The input is read and inflated in blocks of 1 MiB, each call's output at
# most 1 MiB whatever the ratio, into tar's pipe widened to hold as much.
#
# Once the folder is whole, makes the stamp, whose time tells the fetch what
# the run changed: in a later tick of the clock that file times take than
# the unpacked files' (a few milliseconds, or none where file times are
# finer), so that none of them is taken for the run's.
#
# Arguments: the run folder and its stamp file.
import os
import subprocess
import sys
import time
import zlib

DIR, STAMP = sys.argv[1:3]
BLOCK = 1024 * 1024
TICK_WAIT = 0.1  # for a clock that does not move so soon: the stamp as it is


def unpack():
    keep_heap()
    widen(0)
    tar = subprocess.Popen(["tar", "-xf", "-", "-C", DIR], stdin=subprocess.PIPE)
    to_tar = tar.stdin.fileno()
    widen(to_tar)
    member = zlib.decompressobj(31)  # gzip's header and trailer
    try:
        while not member.eof:
            data = os.read(0, BLOCK)
            if not data:
                break
            while data:
                write_all(to_tar, member.decompress(data, BLOCK))
                data = member.unconsumed_tail
        tar.stdin.close()
    except (zlib.error, BrokenPipeError):
        tar.kill()
    status = tar.wait()
    return status if status or member.eof else 1


def stamp():
    """Makes the stamp; its time is later than the time the file system
    gave the unpacked files, all of which came before the stamp's first."""
    os.close(os.open(STAMP, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    first = os.stat(STAMP).st_mtime_ns
    deadline = time.monotonic() + TICK_WAIT
    while os.stat(STAMP).st_mtime_ns <= first and time.monotonic() < deadline:
        time.sleep(0.001)
        os.utime(STAMP)


status = unpack()
if status == 0:
    stamp()
sys.exit(status)
