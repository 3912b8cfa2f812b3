# Runs a direct command line with bash in a session and process group of its
# own, its outputs on the session's, and leaves the group's process id in the
# state's .pid file while it runs. Exits with the command's status; when that
# is 255 it is also left in the .status file, so that it can be told apart
# from ssh's own 255.
#
# Arguments: the .pid and .status files, and the command line.
import os
import subprocess
import sys

PID, STATUS, COMMAND = sys.argv[1:4]

command = subprocess.Popen(["bash", "-c", "--", COMMAND], start_new_session=True)
with open(PID, "w") as record:
    record.write(str(command.pid))
code = command.wait()
code = code if code >= 0 else 128 - code
if code == 255:
    with open(STATUS, "w") as status:
        status.write("255\n")
else:
    os.remove(PID)
sys.exit(code)
