# Writes to standard output the result archive of a hostile GPU host, for the
# run folder named by its argument: its file hostile-case holds the case, then
# the outside folder and the name of a link already in the local folder, both
# in hex.
import io, os, sys, tarfile
run = sys.argv[1]
case, outside, link = open(os.path.join(run, 'hostile-case')).read().split('\n')[:3]
outside, link = [bytes.fromhex(x).decode('utf-8', 'surrogateescape') for x in (outside, link)]
out = sys.stdout.buffer
if case == 'garbage':
    out.write(os.urandom(8192))
    sys.exit(0)
SYM, HARD, FILE = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.REGTYPE
def add(t, name, kind=FILE, target='', data=b'pwned\n'):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.mode = kind, target, 0o644
    i.size = len(data) if kind == FILE else 0
    t.addfile(i, io.BytesIO(data) if kind == FILE else None)
with tarfile.open(fileobj=out, mode='w|gz', format=tarfile.PAX_FORMAT,
                  errors='surrogateescape') as t:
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
