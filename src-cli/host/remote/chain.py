# Runs host programs one after the other in this interpreter, as the shell
# runs "a && b && c": each as the main program, with arguments of its own and
# with what the host programs share (this text follows shared.py's) among its
# names. The first that fails ends the chain with its status; the last one's
# status is the chain's. A host's interpreter takes tens of milliseconds to
# start and to import what a program needs, which a run's start pays once so.
#
# Arguments, for each program: its text, the number of its arguments, then
# those arguments.
import sys


def chain(arguments):
    status = 0
    while arguments and not status:
        text, count = arguments[0], int(arguments[1])
        status = run_program(text, arguments[2 : 2 + count], globals())
        arguments = arguments[2 + count :]
    return status


status = chain(sys.argv[1:])
sys.stdout.flush()
sys.stderr.flush()
os._exit(status)
