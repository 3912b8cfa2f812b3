# What the host programs share, put before the follower, the stop program,
# the unpack, the fetch and the chain when each is sent to the host: whether a
# run's supervisor still holds its lock, stopping a follower left from a lost
# connection, moving bytes through pipes in few calls and memory kept for
# the blocks that follow, and running another host program's text in this
# interpreter.
import fcntl
import os
import signal
import sys


def supervised(lock):
    """Whether the run's supervisor is alive: it holds the lock file for its
    whole life, and the lock goes with it however it ends."""
    try:
        fd = os.open(lock, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def stop_follower(record, run_dir, sig=signal.SIGKILL):
    """Kills the follower whose process id the record holds (first in it), or
    sends it sig, if that process still follows this run: a process id reused
    since is left alone. Whether there was such a process."""
    try:
        pid = int(open(record).read().split()[0])
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            if pid > 1 and pid != os.getpid() and run_dir.encode() in cmdline.read():
                os.kill(pid, sig)
                return True
    except (OSError, ValueError, IndexError):
        pass
    return False


PIPE_SIZE = 1024 * 1024


def keep_heap():
    """Lets this process keep the memory it frees for the blocks after
    (glibc): blocks of 1 MiB made and dropped one after the other would
    otherwise go back to the system each time and come again page by page,
    which costs the host more than the copying itself. Other C libraries are
    left as they are."""
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        libc.mallopt(-1, 64 << 20)  # M_TRIM_THRESHOLD: what stays free before it goes back
        libc.mallopt(-3, 16 << 20)  # M_MMAP_THRESHOLD: smaller blocks come from the heap
    except (OSError, AttributeError):
        pass


def widen(fd):
    """Gives the pipe at fd room for 1 MiB where the system can (Linux), so
    that the processes on either side take turns less often."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except (AttributeError, OSError):
        pass  # another system, or a limit below it: the pipe as it is


def write_all(fd, *parts):
    """Writes the parts to fd one after the other, in as few calls as it
    takes them, copying none of them."""
    views = [memoryview(part) for part in parts]
    while views:
        n = os.writev(fd, views)
        while views and n >= len(views[0]):
            n -= len(views.pop(0))
        if views:
            views[0] = views[0][n:]


def run_program(text, arguments, names):
    """Runs a host program's text as the main program in this interpreter,
    with its arguments and with names (what the host programs share) among its
    own: no interpreter to start, nothing to import again. Its exit status, as
    the interpreter would give it."""
    sys.argv = ["-c"] + arguments
    try:
        exec(compile(text, "-c", "exec"), dict(names, __name__="__main__"))
    except SystemExit as end:
        if end.code is None or isinstance(end.code, int):
            return end.code or 0
        print(end.code, file=sys.stderr)
        return 1
    return 0
