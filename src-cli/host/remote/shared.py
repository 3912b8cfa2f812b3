# What the follower and the stop program share, put before each of them when
# it is sent to the host: whether a run's supervisor still holds its lock, and
# stopping a follower left from a lost connection.
import fcntl
import os
import signal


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
