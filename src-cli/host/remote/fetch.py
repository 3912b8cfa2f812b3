# Writes to standard output, as a gzip-compressed tar archive with names
# relative to the run folder, the entries that the run created or changed:
# those whose modification or status-change time is not older than the stamp,
# and every folder. A host whose tar cannot select by time sends the whole
# folder. Exits with tar's status, but for its 1.
#
# Arguments: the run folder, its stamp file and the list of what is in it,
# which the archive holds last under its own name (beside the folder, so that
# no entry of the folder can take that name).
#
# The list names each entry but the folders as find prints it ("./" and the
# path), each ended by a NUL byte: the merge tells from it which of the files
# sent the run removed.
#
# GNU tar takes -N's argument as a file whose time to compare with when it
# begins with "/" (the run folder always does), and keeps an entry unless both
# its times are older. The POSIX format gives each time its fraction of a
# second, which tells a file the run rewrote from the copy the upload left
# (whole seconds). The probe on an empty list tells a tar that knows these
# options from one that does not, before anything is written.
#
# tar writes plain; the archive is compressed here, in blocks on a thread per
# usable CPU (zlib lets go of the interpreter while it works), joined into one
# gzip member: each block deflated with the 32 KiB before it as dictionary
# and ended with a sync flush, an empty final block, the CRC-32 and length.
# A block whose sample does not shrink (checkpoints, images, archives) goes
# out stored; the others at level 6 while the link is the limit and at
# level 1 once the processor is: the writes to standard output are timed to
# tell which.
import collections
import os
import struct
import subprocess
import sys
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

DIR, STAMP, PRESENT = sys.argv[1:4]
BLOCK = 128 * 1024
WINDOW = 32 * 1024
SAMPLE = 4 * 1024
SHRINK = 0.97  # a sample that keeps more than this is not worth deflating
OUTPUT_WINDOW = 1024 * 1024  # the measures forget what lies further back
LEVEL_WINDOW = 4 * 1024 * 1024
HEADROOM = 2  # writes that never wait: the link takes at most twice as much
CLOSE_ENOUGH = 1.1
GUESS = {6: (30e6, 0.3), 1: (105e6, 0.375)}  # input bytes per second, output share
SELECT = ["--format=posix", "--pax-option=delete=atime,delete=ctime", "-N", STAMP]


def decayed(totals, window, *more):
    keep = max(0.0, 1 - more[0] / window)
    totals[:] = [t * keep + m for t, m in zip(totals, more)]


class Pace:
    """What the output's reader takes, and what each level costs."""

    def __init__(self, workers):
        self.workers = workers
        self.lock = threading.Lock()
        self.output = [0.0, 0.0, 0.0]  # bytes, seconds the writes took, spanned
        self.levels = {6: [0.0, 0.0, 0.0], 1: [0.0, 0.0, 0.0]}  # in, seconds, out

    def wrote(self, size, seconds, since):
        with self.lock:
            decayed(self.output, OUTPUT_WINDOW, size, seconds, since)

    def compressed(self, level, size, seconds, out):
        with self.lock:
            decayed(self.levels[level], LEVEL_WINDOW, size, seconds, out)

    def level(self):
        with self.lock:
            size, waited, spanned = self.output
            if size <= 0 or spanned <= 0:
                return 6
            rate = min(size / max(waited, 1e-9), HEADROOM * size / spanned)
            known = {k: (i / s, o / i) for k, (i, s, o) in self.levels.items() if i > 0 and s > 0}
        # A level not measured is as far from the other as the guesses are.
        for level, other in ((6, 1), (1, 6)):
            if level not in known and other in known:
                speed, share = known[other]
                scale = GUESS[level][0] / GUESS[other][0], GUESS[level][1] / GUESS[other][1]
                known[level] = speed * scale[0], min(1.0, share * scale[1])
        cost = {}
        for level in (6, 1):
            speed, share = known.get(level, GUESS[level])
            cost[level] = max(1 / (self.workers * speed), share / rate)
        return 6 if cost[6] <= cost[1] * CLOSE_ENOUGH else 1


def compress(pace, level, block, dictionary):
    """The block as DEFLATE ending on a sync flush: stored when its sample
    does not shrink at level 1, else at level."""
    began = time.monotonic()
    middle = max(0, (len(block) - SAMPLE) // 2)
    sample = block[middle : middle + SAMPLE]
    probe = zlib.compressobj(1, zlib.DEFLATED, -15)
    if len(sample) == SAMPLE and len(probe.compress(sample) + probe.flush()) > SAMPLE * SHRINK:
        level = 0
    if dictionary and level:
        z = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY, dictionary)
    else:
        z = zlib.compressobj(level, zlib.DEFLATED, -15)
    out = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    if level:
        pace.compressed(level, len(block), time.monotonic() - began, len(out))
    return out


def write(pace, data, last):
    """Writes all of data to standard output, timing it for the pace; last is
    when the write before it ended. Returns when this one did."""
    began = time.monotonic()
    view = memoryview(data)
    while view:
        view = view[os.write(1, view) :]
    ended = time.monotonic()
    pace.wrote(len(data), ended - began, ended - last)
    return ended


def knows_select():
    """Whether the host's tar takes SELECT's options."""
    probe = ["tar", "-c"] + SELECT + ["-f", "/dev/null", "-T", "/dev/null"]
    return subprocess.call(probe, stderr=subprocess.DEVNULL) == 0


def tar_command():
    knows = knows_select()
    listed = ["-C", os.path.dirname(PRESENT), os.path.basename(PRESENT)]
    return ["tar", "-cf", "-"] + (SELECT if knows else []) + ["-C", DIR, "."] + listed


def send(tar, pace, workers):
    """Compresses tar's output onto standard output, blocks in flight at most
    twice the workers (and one), in order."""
    crc, length = 0, 0
    last = write(pace, b"\x1f\x8b\x08\0\0\0\0\0\0\xff", time.monotonic())
    pending = collections.deque()
    tail = b""
    with ThreadPoolExecutor(workers) as pool:
        while True:
            block = tar.stdout.read(BLOCK)
            if block:
                pending.append(pool.submit(compress, pace, pace.level(), block, tail))
                tail = (tail + block)[-WINDOW:]
                crc = zlib.crc32(block, crc)
                length += len(block)
            while pending and (not block or len(pending) > 2 * workers):
                last = write(pace, pending.popleft().result(), last)
            if not block:
                break
    # An empty final block, then the trailer.
    write(pace, b"\x03\x00" + struct.pack("<II", crc, length & 0xFFFFFFFF), last)


def compressed(command):
    """Runs the tar command, its archive compressed onto standard output:
    tar's status, or 2 when the reader went away."""
    workers = max(1, min(8, len(os.sched_getaffinity(0))))
    tar = subprocess.Popen(command, stdout=subprocess.PIPE)
    try:
        send(tar, Pace(workers), workers)
    except OSError:
        tar.kill()  # the reader went away
        tar.wait()
        return 2
    return tar.wait()


def main():
    with open(PRESENT, "wb") as present:
        try:
            subprocess.call(["find", ".", "!", "-type", "d", "-print0"], cwd=DIR, stdout=present)
        except OSError:
            pass  # no folder: an empty list, and tar says what failed
    status = compressed(tar_command())
    # On creation, GNU tar's 1 says that a file changed while it was read (a
    # log the run's helpers still write): the archive is whole all the same.
    return 0 if status == 1 else status


# The live sync's program (sync.py) follows this text, with arguments of its
# own, and runs instead, through the compressor above.
if len(sys.argv) == 4:
    sys.exit(main())
