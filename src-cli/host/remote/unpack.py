# Unpacks the upload into the run folder as it arrives on standard input: one
# gzip member, decompressed here and handed to tar as a plain archive. Stops
# at the member's end, not at the end of the input: the session's input goes
# on with korvane's word after the results, for the follower (korvane sends
# nothing after the archive before the unpack has been answered). Exits with
# tar's status, or 1 for an archive that is cut short or garbled.
#
# Arguments: the run folder.
import os
import subprocess
import sys
import zlib

DIR = sys.argv[1]
CHUNK = 262144


def unpack():
    tar = subprocess.Popen(["tar", "-xf", "-", "-C", DIR], stdin=subprocess.PIPE)
    member = zlib.decompressobj(31)  # gzip's header and trailer
    try:
        while not member.eof:
            data = os.read(0, CHUNK)
            if not data:
                break
            tar.stdin.write(member.decompress(data))
        tar.stdin.close()
    except (zlib.error, BrokenPipeError):
        tar.kill()
    status = tar.wait()
    return status if status or member.eof else 1


sys.exit(unpack())
