# Runs a command with its standard output on a pseudo-terminal of the given
# width, as a user's terminal pane, and copies what it shows there to this
# program's standard output byte for byte; exits with the command's status.
#
# Arguments: the width in columns, then the command and its arguments.
import fcntl
import os
import pty
import struct
import sys
import termios
import tty

columns, command = int(sys.argv[1]), sys.argv[2:]
master, slave = pty.openpty()
tty.setraw(slave)
attributes = termios.tcgetattr(slave)
attributes[1] &= ~termios.OPOST
termios.tcsetattr(slave, termios.TCSANOW, attributes)
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
child = os.fork()
if child == 0:
    os.dup2(slave, 1)
    os.close(master)
    os.close(slave)
    os.execvp(command[0], command)
os.close(slave)
while True:
    try:
        data = os.read(master, 65536)
    except OSError:
        break
    if not data:
        break
    os.write(1, data)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
