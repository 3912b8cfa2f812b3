# The live sync, while the run goes on: writes to standard output, as fetch.py
# compresses tar's stream, a consistent copy of each file and link in the run
# folder that the run created or changed since the stamp (fetch.py's rule)
# and then left quiet, both its times at least the quiet seconds old. Runs
# after fetch.py's text, whose compressor it uses.
#
# Arguments: the run folder, its stamp, the sync folder beside it, this
# sync's number, the number of the last sync that korvane merged whole (0:
# none) and the seconds of quiet.
#
# That last sync's own stamp first takes the run's stamp's place, so that
# neither this sync nor the final fetch sends again what korvane has. Each
# quiet file is copied into a staging folder in the sync folder, its status
# looked at before and after: one that changed meanwhile is left to a later
# sync, and a file is never sent half-written. This sync's stamp, its number
# and ".stamp" in the sync folder, gets the oldest time of what changed and
# was not sent, at most the quiet seconds before the sync began and never
# before the run's stamp: once korvane
# has merged this sync, everything it did not send is not older than that.
# The staging folder goes once the archive is sent.
import shutil
import stat


def changed_ns(status):
    return max(status.st_mtime_ns, status.st_ctime_ns)


def walk(folder, below=""):
    """Each file and link below folder, its name below it and its status;
    links are not followed."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        name = below + entry.name
        try:
            status = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if stat.S_ISDIR(status.st_mode):
            yield from walk(entry.path, name + "/")
        elif stat.S_ISREG(status.st_mode) or stat.S_ISLNK(status.st_mode):
            yield name, status


def same(a, b):
    return (a.st_ino, a.st_dev, a.st_mode, a.st_size, a.st_mtime_ns, a.st_ctime_ns) == (
        b.st_ino,
        b.st_dev,
        b.st_mode,
        b.st_size,
        b.st_mtime_ns,
        b.st_ctime_ns,
    )


def make_folders(run_dir, staging, name):
    """The folders above name in staging, each with its run folder's mode."""
    parts = name.split("/")[:-1]
    for i in range(1, len(parts) + 1):
        below = "/".join(parts[:i])
        target = os.path.join(staging, below)
        if not os.path.isdir(target):
            os.mkdir(target, 0o700)
            os.chmod(target, os.lstat(os.path.join(run_dir, below)).st_mode & 0o777)


def snapshot(run_dir, staging, name, before):
    """Copies the entry name, as before saw it, into staging; whether the copy
    is of that very version (the entry unchanged throughout)."""
    source, target = os.path.join(run_dir, name), os.path.join(staging, name)
    try:
        make_folders(run_dir, staging, name)
        if stat.S_ISLNK(before.st_mode):
            os.symlink(os.readlink(source), target)
        else:
            fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW)
            with open(fd, "rb") as original, open(target, "xb") as copy:
                if not same(os.fstat(fd), before):
                    return False
                shutil.copyfileobj(original, copy, BLOCK)
            os.chmod(target, before.st_mode & 0o777)
            os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))
        return same(os.lstat(source), before)
    except OSError:
        return False


def sync_main():
    run_dir, stamp, folder, number, acked, quiet = sys.argv[1:7]
    os.makedirs(folder, 0o700, exist_ok=True)
    if acked != "0":
        try:
            os.replace(os.path.join(folder, acked + ".stamp"), stamp)
        except FileNotFoundError:
            pass  # taken by a sync before
    since = os.stat(stamp).st_mtime_ns
    quiet_since = time.time_ns() - int(float(quiet) * 1e9)
    # Never before the run's own stamp: a sync made sooner after it than the
    # quiet time would otherwise move it back, and what the upload left would
    # come back.
    oldest = max(quiet_since, since)
    staging = os.path.join(folder, number)
    shutil.rmtree(staging, ignore_errors=True)
    os.mkdir(staging, 0o700)
    try:
        for name, status in walk(run_dir):
            changed = changed_ns(status)
            if changed < since:
                continue
            if changed > quiet_since or not snapshot(run_dir, staging, name, status):
                oldest = min(oldest, changed)
                try:
                    os.unlink(os.path.join(staging, name))
                except OSError:
                    pass
        mark = os.path.join(folder, number + ".stamp")
        open(mark, "wb").close()
        os.utime(mark, ns=(oldest, oldest))
        return compressed(
            ["tar", "-cf", "-"] + (SELECT if knows_select() else []) + ["-C", staging, "."]
        )
    finally:
        shutil.rmtree(staging, ignore_errors=True)


sys.exit(sync_main())
