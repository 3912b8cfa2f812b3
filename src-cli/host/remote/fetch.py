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
# out stored, its bytes written as tar gave them behind the stored blocks'
# headers; the others at level 6 while the link is the limit and at
# level 1 once the processor is: the writes to standard output are timed to
# tell which (level 6 through the first 4 MiB, unless the writes waited for
# the link: until then ssh's and the connection's buffers take what comes).
import collections
import os
import queue
import struct
import subprocess
import sys
import threading
import time
import zlib

DIR, STAMP, PRESENT = sys.argv[1:4]
BLOCK = 1024 * 1024
WINDOW = 32 * 1024
SAMPLE = 4 * 1024
SHRINK = 0.97  # a sample that keeps more than this is not worth deflating
STORED = 65535  # the most that one stored DEFLATE block holds
OUTPUT_WINDOW = 1024 * 1024  # the measures forget what lies further back
LEVEL_WINDOW = 4 * 1024 * 1024
LIMITED = 0.25  # writes that waited this share of their span: the link is the limit
HEADROOM = 2  # writes that never wait: the link takes at most twice as much
FILLING = 4 * 1024 * 1024  # until then, writes that hardly wait are the buffers filling
MEASURED = 64 * 1024  # less output measures nothing
CLOSE_ENOUGH = 1.1
GUESS = {6: (30e6, 0.3), 1: (105e6, 0.375)}  # input bytes per second, output share
SELECT = ["--format=posix", "--pax-option=delete=atime,delete=ctime", "-N", STAMP]
RECORD = ["-b", "256"]  # tar's writes of 128 KiB, not 10 KiB


def decayed(totals, window, *more):
    keep = max(0.0, 1 - more[0] / window)
    totals[:] = [t * keep + m for t, m in zip(totals, more)]


class Pace:
    """What the output's reader takes, and what each level costs."""

    def __init__(self, workers):
        self.workers = workers
        self.lock = threading.Lock()
        self.output = [0.0, 0.0, 0.0]  # bytes, seconds the writes took, spanned
        self.sent = [0.0, 0.0, 0.0]  # the same, never forgotten
        self.limit = 0.0  # the rate reached when the link was last the limit
        self.levels = {6: [0.0, 0.0, 0.0], 1: [0.0, 0.0, 0.0]}  # in, seconds, out

    def wrote(self, size, seconds, since):
        with self.lock:
            decayed(self.output, OUTPUT_WINDOW, size, seconds, since)
            self.sent = [t + m for t, m in zip(self.sent, (size, seconds, since))]
            size, waited, spanned = self.output
            if self.sent[0] >= MEASURED and waited >= LIMITED * spanned:
                self.limit = size / spanned

    def compressed(self, level, size, seconds, out):
        with self.lock:
            decayed(self.levels[level], LEVEL_WINDOW, size, seconds, out)

    def level(self):
        with self.lock:
            size, waited, spanned = self.output
            if self.sent[0] < MEASURED or spanned <= 0:
                return 6
            if self.sent[0] < FILLING and 2 * self.sent[1] < self.sent[2]:
                return 6
            # The pipe kept full: the link took what the output reached;
            # otherwise the link may be faster, as fast as when it was last
            # the limit, or else twice as fast.
            rate = size / spanned
            if waited < LIMITED * spanned:
                rate = max(self.limit, rate) if self.limit else HEADROOM * rate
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


class Pool:
    """Threads that run the calls submitted, each call's result waited for
    through what submit returns (concurrent.futures would do, but importing it
    costs a host's program tens of milliseconds)."""

    class Pending:
        def __init__(self):
            self.done = threading.Event()
            self.value, self.error = None, None

        def result(self):
            self.done.wait()
            if self.error:
                raise self.error
            return self.value

    def __init__(self, workers):
        self.calls = queue.SimpleQueue()
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(workers)]
        for thread in self.threads:
            thread.start()

    def work(self):
        while (call := self.calls.get()) is not None:
            pending, function, arguments = call
            try:
                pending.value = function(*arguments)
            except BaseException as error:  # handed to the one who waits
                pending.error = error
            pending.done.set()

    def submit(self, function, *arguments):
        pending = Pool.Pending()
        self.calls.put((pending, function, arguments))
        return pending

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for _ in self.threads:
            self.calls.put(None)
        for thread in self.threads:
            thread.join()


def stored(block):
    """The block as stored DEFLATE blocks, from a byte boundary: each one's
    header, then a view of its bytes, which are not copied."""
    view = memoryview(block)
    parts = []
    for at in range(0, len(block), STORED):
        size = min(STORED, len(block) - at)
        parts += [struct.pack("<BHH", 0, size, size ^ 0xFFFF), view[at : at + size]]
    return parts


def compress(pace, level, block, dictionary):
    """The block as DEFLATE ending on a byte boundary, in parts to write one
    after the other: stored when its sample does not shrink at level 1,
    else at level and ended by a sync flush."""
    began = time.monotonic()
    middle = max(0, (len(block) - SAMPLE) // 2)
    sample = block[middle : middle + SAMPLE]
    probe = zlib.compressobj(1, zlib.DEFLATED, -15)
    if len(sample) == SAMPLE and len(probe.compress(sample) + probe.flush()) > SAMPLE * SHRINK:
        return stored(block)
    if dictionary:
        z = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY, dictionary)
    else:
        z = zlib.compressobj(level, zlib.DEFLATED, -15)
    out = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    pace.compressed(level, len(block), time.monotonic() - began, len(out))
    return [out]


def write(pace, parts, last):
    """Writes all of the parts to standard output, timing it for the pace;
    last is when the write before it ended. Returns when this one did."""
    began = time.monotonic()
    write_all(1, *parts)
    ended = time.monotonic()
    pace.wrote(sum(len(part) for part in parts), ended - began, ended - last)
    return ended


def knows_select():
    """Whether the host's tar takes SELECT's options."""
    probe = ["tar", "-c"] + SELECT + ["-f", "/dev/null", "-T", "/dev/null"]
    return subprocess.call(probe, stderr=subprocess.DEVNULL) == 0


def tar_command():
    knows = knows_select()
    listed = ["-C", os.path.dirname(PRESENT), os.path.basename(PRESENT)]
    return ["tar", "-cf", "-"] + (SELECT + RECORD if knows else []) + ["-C", DIR, "."] + listed


def send(tar, pace, workers):
    """Compresses tar's output onto standard output, blocks in flight at most
    twice the workers (and one), in order."""
    crc, length = 0, 0
    last = write(pace, [b"\x1f\x8b\x08\0\0\0\0\0\0\xff"], time.monotonic())
    pending = collections.deque()
    tail = b""
    with Pool(workers) as pool:
        while True:
            block = tar.stdout.read(BLOCK)
            if block:
                pending.append(pool.submit(compress, pace, pace.level(), block, tail))
                tail = block[-WINDOW:] if len(block) >= WINDOW else (tail + block)[-WINDOW:]
                crc = zlib.crc32(block, crc)
                length += len(block)
            while pending and (not block or len(pending) > 2 * workers):
                last = write(pace, pending.popleft().result(), last)
            if not block:
                break
    # An empty final block, then the trailer.
    write(pace, [b"\x03\x00" + struct.pack("<II", crc, length & 0xFFFFFFFF)], last)


def compressed(command):
    """Runs the tar command, its archive compressed onto standard output:
    tar's status, or 2 when the reader went away."""
    workers = max(1, min(8, len(os.sched_getaffinity(0))))
    keep_heap()
    tar = subprocess.Popen(command, stdout=subprocess.PIPE)
    widen(tar.stdout.fileno())
    widen(1)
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
