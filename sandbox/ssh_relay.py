#!/usr/bin/env python3
"""The Linux half of the ssh.exe stand-in that the Windows end-to-end tests
put on korvane.exe's PATH under Wine (tests/support/ssh_relay_win32.cpp).

Listens on 127.0.0.1 only and writes its port to --port-file. Each connection
is one ssh invocation: the stand-in sends its argument vector and working
folder, then its standard input; the relay runs the real /usr/bin/ssh with
the same arguments in the same folder (as Wine names it on this side) and
sends back its standard output, standard error and exit status. A connection
that closes early (the stand-in was ended) ends that ssh. With --invocations,
each invocation that connects adds a line to that file (its last argument,
the command line sent to the host, on one line), so that a test can count the
connections a run made; `ssh -G`, which only prints the configuration, is not
one. Stops by itself when its standard input closes, and after
--max-seconds in any case.

Frames, both ways: one byte of channel, four bytes of length (big-endian),
the bytes. Channels: 0 standard input (length 0: its end), 1 standard output,
2 standard error, 3 the exit status (four bytes, signed). The first frame
from the stand-in, on channel 9, is the invocation: UTF-8 texts, each ended
by a NUL byte, the working folder first, then the arguments after argv[0].

Wine gives files no permission bits of their own, so the identity key in the
working folder is made private (0600) before ssh reads it, as ssh insists.
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time


def linux_path(windows, prefix):
    """A Wine path (Z:\\tmp\\x, C:\\users\\me) as this side names it."""
    if len(windows) >= 2 and windows[1] == ":":
        rest = windows[2:].replace("\\", "/")
        return os.path.join(prefix, "dosdevices", windows[0].lower() + ":") + rest
    return windows.replace("\\", "/")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 5)
    if head is None:
        return None, None
    channel, length = struct.unpack(">BI", head)
    body = read_exact(sock, length) if length else b""
    if body is None:
        return None, None
    return channel, body


def serve(conn, prefix, invocations):
    lock = threading.Lock()

    def send(channel, data):
        with lock:
            conn.sendall(struct.pack(">BI", channel, len(data)) + data)

    conn.settimeout(30)
    channel, body = read_frame(conn)
    if channel != 9:
        conn.close()
        return
    conn.settimeout(None)
    texts = [t.decode("utf-8", "replace") for t in body.split(b"\0")[:-1]]
    cwd, args = linux_path(texts[0], prefix), texts[1:]
    if invocations and "-G" not in args:
        with open(invocations, "a") as log:
            log.write((args[-1] if args else "").replace("\n", " ")[:200] + "\n")
    key = os.path.join(cwd, ".kv_ident")
    if os.path.isfile(key):
        os.chmod(key, 0o600)
    try:
        child = subprocess.Popen(["/usr/bin/ssh"] + args, cwd=cwd, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True)
    except OSError as e:
        send(2, ("ssh relay: %s\n" % e).encode())
        send(3, struct.pack(">i", 255))
        conn.close()
        return

    def pump(stream, channel):
        for chunk in iter(lambda: stream.read1(65536), b""):
            try:
                send(channel, chunk)
            except OSError:
                break

    def feed():
        # Standard input until its end; a connection that breaks ends ssh.
        while True:
            try:
                ch, data = read_frame(conn)
            except OSError:
                ch = None
            if ch is None:
                try:
                    os.killpg(child.pid, signal.SIGTERM)
                except OSError:
                    pass
                return
            if ch == 0 and not data:
                try:
                    child.stdin.close()
                except OSError:
                    pass
            elif ch == 0:
                try:
                    child.stdin.write(data)
                    child.stdin.flush()
                except OSError:
                    pass

    pumps = [threading.Thread(target=pump, args=(child.stdout, 1), daemon=True),
             threading.Thread(target=pump, args=(child.stderr, 2), daemon=True)]
    for t in pumps:
        t.start()
    threading.Thread(target=feed, daemon=True).start()
    code = child.wait()
    for t in pumps:
        t.join(10)
    if code < 0:
        code = 128 - code
    try:
        send(3, struct.pack(">i", code))
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--max-seconds", type=float, default=900)
    parser.add_argument("--invocations")
    options = parser.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(options.port_file + ".new", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(options.port_file + ".new", options.port_file)

    def stop_later():
        deadline = time.time() + options.max_seconds
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
        while time.time() < deadline:
            time.sleep(1)
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, options.wine_prefix, options.invocations),
                         daemon=True).start()


if __name__ == "__main__":
    main()
