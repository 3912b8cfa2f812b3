# Follows a run: streams its output file from a byte offset on standard
# output, each record the supervisor wrote there as it is (a record has the
# shape of a frame), and ends with the frame of its end once it is drained:
# the exit status the supervisor wrote, or the word that the run ended without
# one (its supervisor gone, its lock free, no end written). After the exit
# status it sends the results frame and runs the fetch program (fetch.py) in
# a child of its own, with its own standard output, so that the results
# archive follows as the fetch writes it; once the fetch has succeeded, the
# fetched frame, and it waits for korvane's word on standard input: on the
# removal word it runs the removal and exits with its status; on anything
# else, or the input's end, it exits 1 and nothing is removed. A fetch that
# failed ends the session with its status: korvane reads the archive up to
# its end, and that end must be the archive's or the session's. A run
# without an exit status is stopped before its results are fetched, so that
# session ends there.
#
# While it follows, korvane may say on standard input (once the upload before
# it there is read) the stop word, then the kill word, each a line of its
# own: each runs the stop program (stop.py, leaving this follower alone) with
# "stop" and the grace, or with "kill", beside the following, so that the
# program's last output comes as it stops. After a kill the session ends with
# the status frame: the results stay on the host. Other lines stop nothing:
# the first of them is the word after the results.
#
# One korvane follows a run at a time. The follower record holds the process
# id of the follower and the word of the korvane it follows for. A korvane's
# first session claims the run ("+" before its word): a follower for another
# korvane is told to end with the taken frame, which that korvane reports.
# Its later sessions (the connection made again) only take the run back from
# a follower of their own korvane, left from the lost connection; once another
# korvane has claimed the run they end at once with the taken frame.
#
# Arguments: run folder, output, end, lock and follower record files, the
# offset (where a record begins), the frame kinds (hello, status, lost,
# results, fetched, taken), the fetch program's text and its three
# arguments, the removal word, the removal command line, the korvane's word,
# the stop and kill words, the stop command line (which takes "stop" and the
# grace, or "kill", as its arguments) and the grace in seconds.
import os
import select
import subprocess
import sys
import time

RUN_DIR, OUT, END, LOCK, FOLLOWER = sys.argv[1:6]
OFFSET = int(sys.argv[6])
HELLO, STATUS, LOST, RESULTS, FETCHED, TAKEN = (bytes([k]) for k in sys.argv[7].encode())
FETCH, FETCH_ARGUMENTS = sys.argv[8], sys.argv[9:12]
REMOVE_WORD, REMOVE = sys.argv[12:14]
CLAIMS = sys.argv[14].startswith("+")
WORD = sys.argv[14].lstrip("+")
STOP_WORD, KILL_WORD, STOP, GRACE = sys.argv[15:19]
CHUNK = 65536
TOLD_WAIT = 2  # for a follower told that the run was taken, before it is killed
taken = False  # told so

stream = sys.stdout.buffer
stops = []  # the stop programs started on korvane's words
killed = False  # the kill word came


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


def stop_program(*how):
    return subprocess.Popen(
        ["sh", "-c", STOP, "sh", *how], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL
    )


class Words:
    """korvane's lines on standard input: the stop and kill words that have
    come, without waiting, while the run is followed; after it, the next of
    the other lines, waiting for it."""

    def __init__(self):
        self.pending = b""
        self.kept = []  # the lines that are no stop or kill word, in order
        self.said = []  # the stop and kill words since the last look
        self.ended = False

    def _read(self):
        data = os.read(0, 4096)
        self.ended = not data
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            word = line.decode(errors="replace")
            if word in (STOP_WORD, KILL_WORD):
                self.said.append(word)
            else:
                self.kept.append(line + b"\n")

    def come(self):
        while not self.ended and select.select([0], [], [], 0)[0]:
            self._read()
        said, self.said = self.said, []
        return said

    def next(self):
        """The next line that is no stop or kill word, with its line feed;
        empty at the input's end."""
        while not self.kept and not self.ended:
            self._read()
        return self.kept.pop(0) if self.kept else b""


words = Words()


def hear():
    """Starts the stop program for each stop or kill word that has come."""
    global killed
    for word in words.come():
        if word == STOP_WORD and not stops:
            stops.append(stop_program("stop", GRACE))
        elif word == KILL_WORD and not killed:
            killed = True
            stops.append(stop_program("kill"))
    for stop in stops:
        stop.poll()


def follow():
    """Whether the run ended with its exit status."""
    signal.signal(signal.SIGUSR1, on_taken)
    if not take_over():
        put(TAKEN)
        return False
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
        hear()
        if taken:
            put(TAKEN)
            return False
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


def fetch():
    """Runs the fetch program in a child of this process, which has the
    interpreter started and much of what the fetch imports: its exit status,
    128 + N for signal N."""
    child = os.fork()
    if child == 0:
        status = 1
        try:
            status = run_program(FETCH, FETCH_ARGUMENTS, globals())
        except BaseException:
            sys.excepthook(*sys.exc_info())
        finally:
            sys.stderr.flush()
            os._exit(status)
    how = os.waitpid(child, 0)[1]
    return 128 + os.WTERMSIG(how) if os.WIFSIGNALED(how) else os.WEXITSTATUS(how)


def send_results():
    """The results frame, the fetch's archive and, once the fetch succeeded,
    the fetched frame; then the removal when korvane, having merged the
    results, says so. A fetch that failed ends the session with its status."""
    put(RESULTS)
    status = fetch()
    if status:
        return status
    put(FETCHED)
    word = words.next()
    if word != REMOVE_WORD.encode() + b"\n":
        return 1
    return subprocess.call(["sh", "-c", REMOVE])


ended = follow()
for stop in stops:
    stop.wait()
if killed:
    sys.exit(1)
if ended:
    sys.exit(send_results())
