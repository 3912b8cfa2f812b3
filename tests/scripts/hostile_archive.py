# Writes to standard output the result archive (plain tar, as the host's tar
# writes it for the fetch to compress) of a hostile or failing GPU
# host, for the run folder named by its argument: its file hostile-case holds
# the case, then the outside folder and the name of a link already in the
# local folder, both in hex.
import io, os, sys, tarfile, time
run = sys.argv[1]
case, outside, link = open(os.path.join(run, 'hostile-case')).read().split('\n')[:3]
outside, link = [bytes.fromhex(x).decode('utf-8', 'surrogateescape') for x in (outside, link)]
out = sys.stdout.buffer
if case == 'garbage':
    out.write(os.urandom(8192))
    sys.exit(0)
if case in ('cut', 'stall'):
    # The run's real archive, then the connection's end part way through it.
    whole = io.BytesIO()
    with tarfile.open(fileobj=whole, mode='w') as t:
        t.add(run, arcname='.')
    data = whole.getvalue()
    out.write(data[:len(data) // 2])
    out.flush()
    if case == 'stall':
        time.sleep(60)
    sys.exit(0)
SYM, HARD, FILE = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.REGTYPE
def add(t, name, kind=FILE, target='', data=b'pwned\n', mtime=None):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.mode = kind, target, 0o644
    i.mtime = time.time() if mtime is None else mtime
    i.size = len(data) if kind == FILE else 0
    t.addfile(i, io.BytesIO(data) if kind == FILE else None)
with tarfile.open(fileobj=out, mode='w|', format=tarfile.PAX_FORMAT,
                  errors='surrogateescape') as t:
    if case == 'skew':
        # A host whose clock is two hours behind the user's: what the run
        # wrote has times two hours back, what it left alone keeps the times
        # the upload gave it.
        stamp = os.stat(run + '.stamp').st_mtime
        for root, dirs, files in os.walk(run):
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.stat(path).st_mtime >= stamp:
                    add(t, './' + os.path.relpath(path, run), data=open(path, 'rb').read(),
                        mtime=os.stat(path).st_mtime - 7200)
    else:
        add(t, './result.txt', data=b'result\n')
    if case == 'absolute':
        add(t, outside + '/abs.txt')
    elif case == 'dot-dot':
        add(t, '../escape.txt')
    elif case == 'dot-dot-inside':
        add(t, 'sub/../../escape.txt')
    elif case == 'link-out':
        add(t, 'link', SYM, outside)
        add(t, 'link/through.txt')
    elif case == 'relative-link-out':
        add(t, 'link', SYM, '../outside')
        add(t, 'link/through.txt')
    elif case == 'link-chain':
        add(t, 'a', SYM, '.')
        add(t, 'a/b', SYM, outside)
        add(t, 'a/b/through.txt')
    elif case == 'link-replaced':
        add(t, 'victim.txt', SYM, outside + '/victim.txt')
        add(t, 'victim.txt', data=b'overwritten\n')
    elif case == 'hard-link-out':
        add(t, 'h', HARD, outside + '/victim.txt')
        add(t, 'h', data=b'overwritten\n')
    elif case == 'existing-link':
        add(t, link + '/through.txt')
        add(t, link, data=b'overwritten\n')
    elif case == 'planted':
        for name in ('.git/hooks/post-checkout', '.git/config', '.venv/bin/python',
                     'node_modules/x/index.js', 'sub/.git/HEAD', 'sub/node_modules/y.js'):
            add(t, name, data=b'#!/bin/sh\necho pwned\n')
        add(t, 'hooks', SYM, '.git/hooks')
        add(t, 'hooks/pre-commit')
    elif case == 'link-dotdot':
        add(t, 'deep/l', SYM, '..')
        add(t, 'notes.txt', SYM, 'deep/l/../outside/victim.txt')
        add(t, 'main.py', SYM, 'deep/l/../../outside/victim.txt')
    elif case == 'not-utf8':
        add(t, 'bad-\udcff\udcfe.txt')
        add(t, '\udcff/../../escape.txt')
        add(t, '\udcfe', SYM, '../outside')
        add(t, '\udcfe/through.txt')
