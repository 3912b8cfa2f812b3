# Runs a script converted from a notebook inside IPython, as python3 runs a
# script: sys.argv is the script and its arguments, __name__ is "__main__",
# and the exit status is the script's own (IPython's would make every failure
# 1). Line magics and shell escapes work, as in the notebook.
#
# Run by ipython -c, with "--", the script and its arguments after the code.
import os
import sys
import traceback


def korvane_run():
    args = sys.argv[sys.argv.index("--", sys.argv.index("-c") + 2) + 1:]
    shell = get_ipython()  # noqa: F821 (IPython's own)
    with open(args[0], encoding="utf-8") as script:
        code = shell.transform_cell(script.read())
    sys.argv = args
    shell.user_ns.update({"__name__": "__main__", "__file__": args[0]})
    status = 0
    try:
        exec(compile(code, args[0], "exec"), shell.user_ns)
    except SystemExit as end:
        if isinstance(end.code, int) or end.code is None:
            status = end.code or 0
        else:
            print(end.code, file=sys.stderr)
            status = 1
    except KeyboardInterrupt:
        traceback.print_exc()
        status = 130
    except BaseException:
        traceback.print_exc()
        status = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


korvane_run()
