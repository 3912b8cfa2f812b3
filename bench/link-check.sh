#!/usr/bin/env bash
# Checks the sandbox's link emulator against its own settings, run by hand:
# for each link RTT_MS/MBIT it measures the round trip of 64 bytes through a
# relay (sandbox/link.py) to a TCP echo server (median of 21), and, through the
# sandbox's relay to its sshd, the rate of a bulk transfer each way (ssh's
# payload from its first byte to its last, 8 s worth at the set rate), and
# shows the round trip of a line echoed by a remote `cat`. Prints measured
# against set and exits 1 when a checked figure is more than 10 % off.
#
#   bench/link-check.sh            (LINKS="40/100 150/20" by default)
#
# On a machine that others are loading, give it a favoured scheduling group:
#   setsid bash -c 'echo -15 > /proc/self/autogroup; bench/link-check.sh'
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
links="${LINKS:-40/100 150/20}"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-link-check-XXXXXX")"
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$work"' EXIT

source "$here/sandbox/session.sh"
sandbox_session "$work" check-token
ssh_args=(ssh -F /dev/null -q -T -p "$(sandbox_state link_port)" -i "$HOME/.korvane/.kv_ident"
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes root@127.0.0.1)

status=0
for l in $links; do
  rtt=${l%/*} mbit=${l#*/}
  sandbox_link "$rtt" "$mbit"
  /usr/bin/python3 - "$here/sandbox" "$rtt" "$mbit" "${ssh_args[@]}" <<'EOF' || status=1
import socket
import statistics
import subprocess
import sys
import threading
import time

sandbox_dir, rtt_ms, mbit, ssh = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
rate = mbit * 1e6 / 8
size = int(rate * 8)
failed = False


def report(what, measured, wanted, unit):
    global failed
    off = (measured - wanted) / wanted * 100
    failed |= abs(off) > 10
    print(f"  {what:<16} set {wanted:9.2f} {unit:<6} measured {measured:9.2f} {unit:<6} "
          f"({off:+.1f} %){'  OUT OF BOUNDS' if abs(off) > 10 else ''}", flush=True)


# Round trip, the emulator's own: 64 bytes to a TCP echo server through a
# relay of the same code on its own link, in this process.
sys.path.insert(0, sandbox_dir)
import link  # noqa: E402

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)


def serve():
    peer, _ = listener.accept()
    while data := peer.recv(65536):
        peer.sendall(data)


threading.Thread(target=serve, daemon=True).start()
own = link.Link()
own.set(rtt_ms, mbit * 1000, mbit * 1000)
relay = link.Relay(own, listener.getsockname()[1])
client = socket.create_connection(("127.0.0.1", relay.port))
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
trips = []
for i in range(21):
    start = time.monotonic()
    client.sendall(b"x" * 64)
    got = 0
    while got < 64:
        got += len(client.recv(64 - got))
    trips.append((time.monotonic() - start) * 1000)
client.close()
print(f"link {rtt_ms:g} ms / {mbit:g} Mbit/s:")
report("round trip", statistics.median(trips), rtt_ms, "ms")

# The same through ssh to the sandbox host: ssh's and the host's own work on
# a loaded machine come on top, so it is shown, not checked.
echo = subprocess.Popen(ssh + ["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
trips = []
for i in range(22):
    start = time.monotonic()
    echo.stdin.write(b"x\n")
    if echo.stdout.readline() != b"x\n":
        sys.exit("the echo through the relay broke")
    trips.append((time.monotonic() - start) * 1000)
echo.stdin.close()
echo.wait()
print(f"  ssh round trip   median {statistics.median(trips[1:]):.2f} ms, "
      f"least {min(trips[1:]):.2f} ms (not checked)")

# Down: the client times from the first byte to the last.
down = subprocess.Popen(ssh + [f"head -c {size} /dev/zero"], stdout=subprocess.PIPE, bufsize=0)
first = down.stdout.read(65536)
start, got = time.monotonic(), 0
while chunk := down.stdout.read(1 << 20):
    got += len(chunk)
report("rate down", got / (time.monotonic() - start) * 8 / 1e6, mbit, "Mbit/s")
down.wait()

# Up: the host times from the first byte to the last.
timer = ("import sys,time\nf=sys.stdin.buffer.raw\nf.read(65536)\nt=time.monotonic();n=0\n"
         "while b:=f.read(1<<20): n+=len(b)\nprint(n/(time.monotonic()-t))")
up = subprocess.Popen(ssh + [f"python3 -c '{timer}'"], stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE)
block = bytes(1 << 20)
for _ in range(size >> 20):
    up.stdin.write(block)
up.stdin.close()
report("rate up", float(up.stdout.read()) * 8 / 1e6, mbit, "Mbit/s")
up.wait()
sys.exit(1 if failed else 0)
EOF
done
sandbox_link off
exit $status
