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
# Arguments: the run folder.
import os
import subprocess
import sys
import zlib

DIR = sys.argv[1]
BLOCK = 1024 * 1024


def unpack():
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


sys.exit(unpack())
