# Starts a run's program and owns the run until it ends. Claims the start
# once (a folder made beside the run folder, which no later session can make
# again), then leaves a supervisor behind, in a session of its own and holding
# the run's lock for its whole life, and exits once that lock is held. The
# supervisor starts the program in a new session with a pseudo-terminal for
# each of its outputs, so that it writes lines as they come, and copies both
# into the one output file as records, in the order it reads them: the kind of
# the output (its letter), the payload's length in decimal, a line feed, the
# payload. A record holds whole UTF-8 characters: one cut off at the end of a
# read goes with the next record of its output (as it is once that output
# ends). When the program has ended it stops what is left of the program's
# process group and session, and writes the end atomically: "exit N" or
# "signal N".
#
# Arguments: the started marker, lock, process id, output, end and end's
# temporary files, the record kinds of the standard output and error (two
# letters), and the command line, which bash runs.
import ctypes
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import tty

STARTED, LOCK, PID, OUT, END, END_TEMP, KINDS, COMMAND = sys.argv[1:9]
CHUNK = 65536
SHORT_WAIT = 2  # for the program's helpers between SIGTERM and SIGKILL
REFRESH = 600  # how often the run's files are touched, against cleaners of old files


def terminal():
    """A pseudo-terminal that passes bytes as they are: no echo, no line
    discipline, no translation of line ends."""
    master, slave = os.openpty()
    tty.setraw(slave)
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return master, slave


def unfinished(data):
    """How many bytes at data's end begin a character that the next read
    completes."""
    for back in range(1, min(4, len(data)) + 1):
        byte = data[-back]
        if byte & 0xC0 != 0x80:  # the first byte of a character
            need = 2 if byte >= 0xC0 else 1
            need = 3 if byte >= 0xE0 else need
            need = 4 if byte >= 0xF0 else need
            return back if back < need else 0
    return 0


class Outputs:
    """The program's terminals, copied into the output file as records in the
    order they are read, each read of one terminal a record."""

    def __init__(self, terminals, name):
        self.kinds = {master: kind for (master, _), kind in zip(terminals, KINDS.encode())}
        self.held = {master: b"" for master in self.kinds}  # a character's first bytes
        self.sink = os.open(name, os.O_WRONLY | os.O_APPEND)

    def record(self, master, data):
        if data:
            os.write(self.sink, bytes([self.kinds[master]]) + b"%d\n" % len(data) + data)

    def copy(self, timeout):
        """Moves what has come on the terminals into the file; a terminal that
        nobody holds any more is closed and dropped."""
        reading = list(self.held)
        ready = select.select(reading, [], [], timeout)[0] if reading else time.sleep(timeout)
        for master in ready or []:
            try:
                data = self.held[master] + os.read(master, CHUNK)
            except OSError:
                data = None
            if data is None or data == self.held[master]:
                self.record(master, self.held.pop(master))
                os.close(master)
                continue
            cut = len(data) - unfinished(data)
            self.record(master, data[:cut])
            self.held[master] = data[cut:]

    def more(self):
        """Whether a terminal has something left to read."""
        return bool(self.held) and bool(select.select(list(self.held), [], [], 0.1)[0])


def members(session):
    """The living processes of the program's session and group, and those
    that left them but came to the supervisor when their parents ended."""
    found = []
    for name in os.listdir("/proc") if os.path.isdir("/proc") else []:
        try:
            fields = open("/proc/%s/stat" % name).read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and (session in (int(fields[2]), int(fields[3]))
                                 or int(fields[1]) == os.getpid()):
            found.append(int(name))
    return found


def signal_all(session, sig):
    """Whether anything of the program's was left to signal (zombies not
    counted where /proc tells them)."""
    living = members(session)
    for pid in [-session] + living:
        try:
            os.kill(pid, sig)
            living = living or not os.path.isdir("/proc")
        except OSError:
            pass
    return bool(living)


def reap(program):
    """Collects the children that have ended, the program's helpers among
    them once they came to the supervisor; the program's own status when it is
    among them."""
    status = None
    while True:
        try:
            pid, how = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status
        if pid == 0:
            return status
        if pid == program:
            status = -os.WTERMSIG(how) if os.WIFSIGNALED(how) else os.WEXITSTATUS(how)


def sweep(session, outputs):
    """Stops what the program left running, copying what it still writes."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not signal_all(session, sig):
            break
        deadline = time.monotonic() + SHORT_WAIT
        while signal_all(session, 0) and time.monotonic() < deadline:
            outputs.copy(0.05)
            reap(session)
    while outputs.more():
        outputs.copy(0)
    for master, held in outputs.held.items():
        outputs.record(master, held)  # a character left unfinished for good


def refresh():
    for name in (STARTED, LOCK, PID, OUT):
        try:
            os.utime(name)
        except OSError:
            pass


def supervise():
    # What the program leaves behind comes to the supervisor, not to init, so
    # that it can be found and stopped (Linux only).
    try:
        ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass
    terminals = [terminal(), terminal()]
    with open(os.devnull) as nothing:
        program = subprocess.Popen(
            ["bash", "-c", COMMAND],
            stdin=nothing,
            stdout=terminals[0][1],
            stderr=terminals[1][1],
            start_new_session=True,
        )
    for _, slave in terminals:
        os.close(slave)
    with open(PID, "w") as record:
        record.write("%d\n" % program.pid)
    outputs = Outputs(terminals, OUT)
    refreshed = time.monotonic()
    code = None
    while code is None:
        outputs.copy(0.05)
        code = reap(program.pid)
        if time.monotonic() - refreshed >= REFRESH:
            refresh()
            refreshed = time.monotonic()
    sweep(program.pid, outputs)
    with open(END_TEMP, "w") as end:
        end.write("exit %d\n" % code if code >= 0 else "signal %d\n" % -code)
        end.flush()
        os.fsync(end.fileno())
    os.replace(END_TEMP, END)


def detach(ready):
    """Becomes the supervisor: no child of the session's processes, in a
    session of its own that no terminal reaches, its standard streams away
    from the session's."""
    os.setsid()
    if os.fork():
        os._exit(0)
    lock = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    nothing = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(nothing, fd)
    # Handlers rather than ignoring: the program gets the signals' defaults.
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: None)
    os.write(ready, b"1")
    os.close(ready)
    supervise()


def start():
    try:
        os.mkdir(STARTED, 0o700)
    except FileExistsError:
        return 0  # started before: the session only follows
    os.close(os.open(OUT, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    ready_in, ready = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_in)
        try:
            detach(ready)
        finally:
            os._exit(0)
    os.close(ready)
    os.waitpid(child, 0)
    return 0 if os.read(ready_in, 1) == b"1" else 1


sys.exit(start())
