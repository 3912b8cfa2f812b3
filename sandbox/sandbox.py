#!/usr/bin/python3
"""The korvane sandbox: a GPU host, a ticket service and a proxy on loopback.

Usage:
    /usr/bin/python3 sandbox/sandbox.py --dir DIR [--max-seconds N]

Starts, on 127.0.0.1 (and 127.0.0.2) only, on free ports picked at start:
  - two OpenSSH servers that accept root with the client key generated for the
    run: #1 with host key A, #2 with host key B (a GPU host whose key changed).
    Remote sessions get HOME=DIR/host-home, PATH=DIR/host-bin:<system dirs>,
    start in DIR/host-home, and get the sandbox's own scheduling group weight
    (the nice value in /proc/self/autogroup);
  - the ticket service over HTTP (127.0.0.1 and 127.0.0.2), over HTTPS with a
    certificate for 127.0.0.1/localhost from a CA made for the run
    (DIR/ca.pem), and over HTTPS with a certificate for "wrong.invalid" only;
  - an HTTP proxy (tinyproxy) that logs every request and CONNECT target, and
    a second, small one that answers 407 unless the request carries the Basic
    credentials proxy_auth_user and proxy_auth_password, and logs each request
    it lets through (proxy_auth_log);
  - a link emulator (sandbox/link.py): a relay to sshd #1 and one to the HTTP
    ticket service, both through one emulated link that adds a round trip,
    limits the rate of each direction, drops connections or black-holes them.
    It starts with no delay and no limit.

When everything answers, DIR/state.json is written (atomically) with:
  dir, ssh_port, ssh_port_rekeyed, host_key_a_pub, host_key_b_pub, client_key,
  http_port, http2_port, https_port, https_wrong_port, proxy_port,
  proxy_auth_port, proxy_auth_user, proxy_auth_password, proxy_auth_log, ca_file,
  host_home, host_bin, requests_log, proxy_log, scenarios_dir, pid,
  link_port (the relay to sshd #1), link_http_port (the relay to the HTTP
  service on 127.0.0.1).

The sandbox stops by itself, leaving no process behind, when its standard input
reaches end-of-file (keep a pipe open to it), on SIGTERM or SIGINT, or after
--max-seconds (default 3600). DIR is removed at the stop when it was missing or
empty at the start; otherwise only the files the sandbox made are removed.

Control lines may be written to standard input; each is answered with one line
on standard output, "ok" or "error: <why>":
  sshd-stop           kill GPU host #1's sshd: the listener and every session's
                      sshd process (the programs of those sessions are left to
                      notice on their own, as on a real host)
  sshd-start          start GPU host #1's sshd again on the same port
  sshd-kill-sessions  kill every session's sshd process of #1, keep listening
  ticket-port link|direct
                      tickets name the ssh relay's port (link) or sshd #1's
                      own port (direct, the start); scenarios' ssh_port wins
  link-set [rtt_ms=R] [up_kbit=U] [down_kbit=D]
                      shape the link: R ms more on every round trip (half of
                      it each way), U and D kbit/s (1000 bit/s) up (towards
                      the hosts) and down; a key left out, or 0, is no delay
                      or no limit. Applies to bytes read from then on.
  link-drop           close every relayed connection, both sides; keep listening
  link-blackhole on|off
                      on: forward nothing and close nothing, accept new
                      connections without connecting them onwards; off: go on
  link-target first|rekeyed
                      the ssh relay's new connections go to sshd #1 (first, the
                      start) or to sshd #2, whose host key is another
  link-reset          link-set with no keys, black hole off, ticket-port direct,
                      link-target first
  link-stats          answered "ok connections=N up_bytes=U down_bytes=D": the
                      connections the ssh relay accepted and the bytes it has
                      passed up and down, counted from the sandbox's start
                      (the relay to the service is not counted)

Ticket service: every request is appended to DIR/requests.jsonl as one JSON
line {"listener", "peer" (the client's address:port), "method", "path",
"headers": [[name, value], ...], "body_b64"}. POST /api/gpu/request-ticket
answers a ticket naming sshd #1, POST /api/gpu/telemetry answers {}. A path
/s/<name>/rest is answered as "rest" under the scenario
DIR/scenarios/<name>.json (read on every request), whose optional keys are:
  delay_ms      sleep this long first
  never_answer  read the request, then hold the connection up to 60 s, no answer
  redirect      answer with this Location (a URL or a path), status default 302
  huge_bytes    stream a 200 body of this many bytes: {"host":"aaaa...
  body          the body, sent as it is (or body_b64, base64)
  content_length  send this Content-Length whatever the body, then close
  status        the status code of whichever answer is given
  host, ssh_port  the normal ticket, but naming this host or port
  only          the keys above apply only to this path (e.g. "/api/gpu/telemetry");
                requests for other paths get the normal answers
"""

import argparse
import base64
import http.client
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import link

PR_SET_CHILD_SUBREAPER = 36
# Started through setpriv so that a sandbox killed outright takes its servers along.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"]

# The credentials that the proxy on proxy_auth_port admits: characters that a
# proxy URL has to percent-encode.
PROXY_AUTH_USER = "kv user@corp"
PROXY_AUTH_PASSWORD = "p@ss:w/rd%"

HOST_SYSTEM_PATH = "/usr/local/cuda/bin:/usr/local/bin:/usr/bin:/bin"


def log(text):
    print("sandbox: " + text, file=sys.stderr, flush=True)


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def session_priority():
    """The shell words that give a remote session the sandbox's own scheduling.

    Every session starts a scheduling group of its own at the usual weight; a
    sandbox that was given a favoured group (a benchmark on a busy machine)
    hands its weight on, so that the host's side of a run is favoured too."""
    try:
        with open("/proc/self/autogroup") as f:
            nice = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return ""
    return f"echo {nice} 2>/dev/null >/proc/self/autogroup; " if nice else ""


def run(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
    except OSError:
        return ""


class QuietServer(ThreadingHTTPServer):
    # Clients that hang up or refuse the certificate are what the tests are
    # about; they are not the sandbox's errors.
    daemon_threads = True

    def server_bind(self):
        # HTTPServer would look the address up in DNS, which may hang offline.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        pass


def process_table():
    """pid -> (parent pid, command name, state) for every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), name, fields[0])
    return table


def descendants(root):
    table = process_table()
    children = {}
    for pid, (ppid, name, state) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append((child, table[child][1], table[child][2]))
            todo.append(child)
    return found


def reap():
    """Collects every ended child: ours, and orphans handed to us as subreaper."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def wait_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while True:
        reap()
        table = process_table()
        alive = [p for p in pids if p in table and table[p][2] != "Z"]
        if not alive or time.monotonic() > deadline:
            return alive
        time.sleep(0.05)


class Sshd:
    """One sshd listener on 127.0.0.1, restartable on the same port."""

    def __init__(self, sandbox, name, host_key):
        self.sandbox = sandbox
        self.name = name
        self.host_key = host_key
        self.port = None
        self.process = None

    def config_text(self):
        d = self.sandbox.dir
        lines = [
            f"Port {self.port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {self.host_key}",
            f"PidFile {d}/{self.name}.pid",
            f"AuthorizedKeysFile {d}/authorized_keys",
            "PermitRootLogin prohibit-password",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "StrictModes no",
            "UsePAM no",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
            "X11Forwarding no",
            "MaxStartups 200",
            "MaxSessions 100",
            "LogLevel ERROR",
            # A rented GPU host lets pip install into its Python; Debian's
            # refuses unless told otherwise.
            f"SetEnv HOME={d}/host-home PATH={d}/host-bin:{HOST_SYSTEM_PATH}"
            " PIP_BREAK_SYSTEM_PACKAGES=1 PIP_ROOT_USER_ACTION=ignore",
            # Sessions start in the sandbox home, never in the real one.
            f'ForceCommand {session_priority()}cd "$HOME" && exec "$SHELL" -c "$SSH_ORIGINAL_COMMAND"',
        ]
        return "\n".join(lines) + "\n"

    def start(self):
        """The first start picks a free port (retrying on a lost race); later ones keep it."""
        keep = self.port is not None
        config = self.sandbox.path(self.name + ".conf")
        errors_path = self.sandbox.path(self.name + ".log")
        self.sandbox.path(self.name + ".pid")
        for _ in range(1 if keep else 5):
            if not keep:
                self.port = free_port()
            with open(config, "w") as f:
                f.write(self.config_text())
            with open(errors_path, "ab") as errors:
                self.process = subprocess.Popen(
                    DIE_WITH_PARENT + ["/usr/sbin/sshd", "-D", "-e", "-f", config],
                    stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
            if self.sandbox.wait_for_login(self):
                return
            self.stop()
        raise RuntimeError(f"{self.name} does not accept a login: {tail(errors_path)}")

    def sessions(self):
        if self.process is None:
            return []
        return [pid for pid, name, state in descendants(self.process.pid)
                if name == "sshd" and state != "Z"]

    def kill_sessions(self):
        pids = self.sessions()
        signal_all(pids, signal.SIGKILL)
        wait_gone(pids, 5)

    def stop(self):
        if self.process is None:
            return
        pids = [self.process.pid] + self.sessions()
        signal_all(pids, signal.SIGKILL)
        wait_gone(pids, 5)
        self.process = None


class Sandbox:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.owns_dir = not os.path.isdir(self.dir) or not os.listdir(self.dir)
        self.made = []  # entries of DIR made here, removed at the stop
        self.log_lock = threading.Lock()
        os.makedirs(self.dir, exist_ok=True)
        self.requests_log = self.path("requests.jsonl")
        self.scenarios_dir = self.path("scenarios")
        self.ticket_port_link = False

    def path(self, name):
        if name not in self.made:
            self.made.append(name)
        return os.path.join(self.dir, name)

    # --- keys and certificates ---

    def make_keys(self):
        for name in ("host_key_a", "host_key_b", "client_key"):
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"korvane-sandbox-{name}",
                 "-f", self.path(name)])
            self.path(name + ".pub")
        os.chmod(self.path("client_key"), 0o600)
        shutil.copyfile(self.path("client_key.pub"), self.path("authorized_keys"))

    def make_certificates(self):
        ca_key, ca = self.path("ca.key"), self.path("ca.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", ca_key, "-out", ca, "-days", "3", "-subj",
             "/CN=korvane sandbox CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        for name, alt in (("server", "IP:127.0.0.1,DNS:localhost"),
                          ("wrong", "DNS:wrong.invalid")):
            key, csr, cert = (self.path(name + ext) for ext in (".key", ".csr", ".pem"))
            extensions = self.path(name + ".ext")
            with open(extensions, "w") as f:
                f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
            run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={alt.split(':')[1]}"])
            run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "3",
                 "-out", cert, "-extfile", extensions])

    # --- GPU hosts ---

    def wait_for_login(self, sshd, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if sshd.process.poll() is not None:
                return False
            probe = subprocess.run(
                ["ssh", "-F", "/dev/null", "-q", "-T", "-p", str(sshd.port), "-i", self.path("client_key"),
                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                 "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "root@127.0.0.1", "true"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def start_hosts(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        os.makedirs(self.path("host-home"), exist_ok=True)
        os.makedirs(self.path("host-bin"), exist_ok=True)
        self.sshd = Sshd(self, "sshd-1", self.path("host_key_a"))
        self.sshd_rekeyed = Sshd(self, "sshd-2", self.path("host_key_b"))
        self.sshd.start()
        self.sshd_rekeyed.start()

    # --- ticket service ---

    def record(self, entry):
        # One write per line in append mode: readers never see half a line, and
        # a reader may truncate the log at any time.
        line = (json.dumps(entry) + "\n").encode()
        with self.log_lock:
            fd = os.open(self.requests_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)

    def scenario(self, name):
        try:
            with open(os.path.join(self.scenarios_dir, name + ".json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def ticket(self, scenario):
        return {"ticket": "tk-sandbox", "host": scenario.get("host", "127.0.0.1"),
                "ssh_port": scenario.get("ssh_port", self.default_ssh_port()), "scuda_port": 0,
                "user_balance": 12.4, "scheduler_script": ""}

    def default_ssh_port(self):
        return self.ssh_relay.port if self.ticket_port_link else self.sshd.port

    def serve(self, listener, address, context=None):
        server = QuietServer(address, make_handler(self, listener, context))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server.server_address[1]

    def start_service(self):
        os.makedirs(self.scenarios_dir, exist_ok=True)
        open(self.requests_log, "w").close()
        self.http_port = self.serve("http", ("127.0.0.1", 0))
        self.http2_port = self.serve("http2", ("127.0.0.2", 0))
        contexts = {}
        for name in ("server", "wrong"):
            contexts[name] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            contexts[name].load_cert_chain(self.path(name + ".pem"), self.path(name + ".key"))
        self.https_port = self.serve("https", ("127.0.0.1", 0), contexts["server"])
        self.https_wrong_port = self.serve("https-wrong", ("127.0.0.1", 0), contexts["wrong"])

    # --- proxy ---

    def start_proxy(self):
        config, proxy_log = self.path("proxy.conf"), self.path("proxy.log")
        open(proxy_log, "w").close()
        for _ in range(5):
            self.proxy_port = free_port()
            with open(config, "w") as f:
                f.write(f'Port {self.proxy_port}\nListen 127.0.0.1\nTimeout 60\n'
                        f'LogFile "{proxy_log}"\nLogLevel Info\n'
                        f'PidFile "{self.path("proxy.pid")}"\nMaxClients 200\n'
                        'Allow 127.0.0.1\n')
            proxy = subprocess.Popen(
                DIE_WITH_PARENT + ["tinyproxy", "-d", "-c", config], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and proxy.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.proxy_port), 1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            proxy.kill()
            proxy.wait()
        raise RuntimeError(f"tinyproxy does not start: {tail(proxy_log)}")

    def start_auth_proxy(self):
        self.proxy_auth_log = self.path("proxy-auth.log")
        open(self.proxy_auth_log, "w").close()
        server = QuietServer(("127.0.0.1", 0), make_auth_proxy_handler(self.proxy_auth_log))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.proxy_auth_port = server.server_address[1]

    # --- link emulator ---

    def start_link(self):
        self.link = link.Link()
        self.ssh_relay = link.Relay(self.link, self.sshd.port)
        self.http_relay = link.Relay(self.link, self.http_port)

    def link_control(self, command, words):
        if command == "link-set":
            values = {}
            for word in words:
                key, _, value = word.partition("=")
                if key not in ("rtt_ms", "up_kbit", "down_kbit") or key in values:
                    raise ValueError(f"link-set: unknown or repeated key {key!r}")
                values[key] = float(value)
                if not values[key] >= 0 or values[key] == float("inf"):
                    raise ValueError(f"link-set: {key} must be a number >= 0")
            self.link.set(**values)
        elif command == "link-drop" and not words:
            self.link.drop()
        elif command == "link-blackhole" and words in (["on"], ["off"]):
            self.link.set_blackhole(words == ["on"])
        elif command == "link-reset" and not words:
            self.link.set()
            self.link.set_blackhole(False)
            self.ticket_port_link = False
            self.ssh_relay.target_port = self.sshd.port
        elif command == "link-target" and words in (["first"], ["rekeyed"]):
            # The relay's next connections go to host #1, or to host #2, whose
            # key is another: the host behind the ticket's port seems replaced.
            self.ssh_relay.target_port = (self.sshd if words == ["first"] else self.sshd_rekeyed).port
        elif command == "link-stats" and not words:
            stats = self.ssh_relay.snapshot()
            return "ok " + " ".join(f"{key}={stats[key]}"
                                    for key in ("connections", "up_bytes", "down_bytes"))
        elif command == "ticket-port" and words in (["link"], ["direct"]):
            self.ticket_port_link = words == ["link"]
        else:
            return "error: cannot understand " + " ".join([command] + words)
        return "ok"

    # --- life cycle ---

    def write_state(self):
        d = self.dir
        state = {
            "dir": d, "ssh_port": self.sshd.port, "ssh_port_rekeyed": self.sshd_rekeyed.port,
            "host_key_a_pub": open(self.path("host_key_a.pub")).read().strip(),
            "host_key_b_pub": open(self.path("host_key_b.pub")).read().strip(),
            "client_key": self.path("client_key"), "http_port": self.http_port,
            "http2_port": self.http2_port, "https_port": self.https_port,
            "https_wrong_port": self.https_wrong_port, "proxy_port": self.proxy_port,
            "proxy_auth_port": self.proxy_auth_port, "proxy_auth_user": PROXY_AUTH_USER,
            "proxy_auth_password": PROXY_AUTH_PASSWORD, "proxy_auth_log": self.proxy_auth_log,
            "ca_file": self.path("ca.pem"), "host_home": self.path("host-home"),
            "host_bin": self.path("host-bin"), "requests_log": self.requests_log,
            "proxy_log": self.path("proxy.log"), "scenarios_dir": self.scenarios_dir,
            "pid": os.getpid(), "link_port": self.ssh_relay.port,
            "link_http_port": self.http_relay.port,
        }
        fd, temp = tempfile.mkstemp(dir=d, prefix=".state-")
        with os.fdopen(fd, "w") as f:
            json.dump(state, f, indent=2)
        os.rename(temp, self.path("state.json"))

    def control(self, line):
        command, *words = line.split()
        if command.startswith(("link-", "ticket-")):
            return self.link_control(command, words)
        if words:
            return "error: unknown command " + line
        if command == "sshd-stop":
            self.sshd.stop()
        elif command == "sshd-start":
            if self.sshd.process is None:
                self.sshd.start()
        elif command == "sshd-kill-sessions":
            self.sshd.kill_sessions()
        else:
            return "error: unknown command " + command
        return "ok"

    def run_until_stopped(self, max_seconds, stop):
        deadline = time.monotonic() + max_seconds
        pending = b""
        while not stop.is_set() and time.monotonic() < deadline:
            reap()
            ready, _, _ = select.select([0], [], [], 0.2)
            if not ready:
                continue
            data = os.read(0, 4096)
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                command = line.decode(errors="replace").strip()
                if not command:
                    continue
                try:
                    answer = self.control(command)
                except Exception as e:  # the answer says why; the sandbox lives on
                    answer = f"error: {e}"
                try:
                    print(answer, flush=True)
                except OSError:
                    pass

    def shutdown(self):
        pids = [pid for pid, _, _ in descendants(os.getpid())]
        signal_all(pids, signal.SIGTERM)
        left = wait_gone(pids, 3)
        while left:
            signal_all(left, signal.SIGKILL)
            left = wait_gone(left + [pid for pid, _, _ in descendants(os.getpid())], 3)
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            for name in self.made:
                p = os.path.join(self.dir, name)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p, ignore_errors=True)
                elif os.path.lexists(p):
                    os.unlink(p)


def make_handler(sandbox, listener, context):
    class Handler(BaseHTTPRequestHandler):
        # 1.1 for keep-alive and for "Expect: 100-continue"; every answer has a length.
        protocol_version = "HTTP/1.1"

        def setup(self):
            if context is not None:
                self.request.settimeout(10)
                self.request = context.wrap_socket(self.request, server_side=True)
                self.request.settimeout(None)
            super().setup()

        def log_message(self, *args):
            pass

        def __getattr__(self, name):
            if name.startswith("do_"):
                return self.answer
            raise AttributeError(name)

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def send(self, status, body=b"", headers=(), length=None):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            if length is not None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def answer(self):
            body = self.read_body()
            sandbox.record({"listener": listener, "peer": "%s:%d" % self.client_address[:2],
                            "method": self.command, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body_b64": base64.b64encode(body).decode()})
            path, scenario = self.path, {}
            match = re.match(r"/s/([A-Za-z0-9_-][A-Za-z0-9_.-]*)(/.*)$", path)
            if match:
                scenario = sandbox.scenario(match.group(1))
                if scenario is None:
                    return self.send(404, b'{"error":"unknown scenario"}')
                path = match.group(2)
                if scenario.get("only", path) != path:
                    scenario = {}
            time.sleep(scenario.get("delay_ms", 0) / 1000)
            status = scenario.get("status")
            if scenario.get("never_answer"):
                self.close_connection = True
                select.select([self.connection], [], [], 60)
                return
            if "redirect" in scenario:
                return self.send(status or 302, headers=[("Location", scenario["redirect"])])
            if "huge_bytes" in scenario:
                return self.stream_huge(status or 200, scenario["huge_bytes"])
            if "body" in scenario or "body_b64" in scenario:
                body = (scenario["body"].encode() if "body" in scenario
                        else base64.b64decode(scenario["body_b64"]))
                return self.send(status or 200, body, length=scenario.get("content_length"))
            if self.command == "POST" and path == "/api/gpu/request-ticket":
                body, status = json.dumps(sandbox.ticket(scenario)).encode(), status or 200
            elif self.command == "POST" and path == "/api/gpu/telemetry":
                body, status = b"{}", status or 200
            else:
                body, status = b'{"error":"not found"}', status or 404
            self.send(status, body, [("Content-Type", "application/json")],
                      scenario.get("content_length"))

        def stream_huge(self, status, size):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            head = b'{"host":"'
            self.wfile.write(head[:size])
            chunk = b"a" * 65536
            left = size - min(size, len(head))
            try:
                while left > 0:
                    self.wfile.write(chunk[:left])
                    left -= min(left, len(chunk))
            except OSError:
                pass  # the client stopped reading

    return Handler


def make_auth_proxy_handler(log_path):
    """A forward proxy for loopback targets that demands Basic credentials."""
    expected = "Basic " + base64.b64encode(
        f"{PROXY_AUTH_USER}:{PROXY_AUTH_PASSWORD}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def __getattr__(self, name):
            if name.startswith("do_"):
                return self.relay
            raise AttributeError(name)

        def refuse(self):
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="korvane sandbox"')
            self.send_header("Content-Length", "0")
            self.end_headers()

        def relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if self.command != "CONNECT" else b""
            if self.headers.get("Proxy-Authorization") != expected:
                return self.refuse()
            with open(log_path, "a") as f:
                f.write(f"{self.command} {self.path}\n")
            if self.command == "CONNECT":
                host, _, port = self.path.rpartition(":")
                upstream = socket.create_connection((host.strip("[]"), int(port)), 10)
                self.send_response(200)
                self.end_headers()
                self.close_connection = True
                peers = [self.connection, upstream]
                while True:
                    ready, _, _ = select.select(peers, [], [], 60)
                    if not ready:
                        break
                    for r in ready:
                        data = r.recv(65536)
                        if not data:
                            upstream.close()
                            return
                        (upstream if r is self.connection else self.connection).sendall(data)
                upstream.close()
                return
            url = urllib.parse.urlsplit(self.path)
            upstream = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
            headers = {k: v for k, v in self.headers.items()
                       if not k.lower().startswith("proxy-")}
            upstream.request(self.command, url.path + ("?" + url.query if url.query else ""),
                             body, headers)
            answer = upstream.getresponse()
            data = answer.read()
            self.send_response(answer.status)
            for k, v in answer.getheaders():
                if k.lower() not in ("content-length", "connection", "transfer-encoding",
                                     "server", "date"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            upstream.close()

    return Handler


def main():
    parser = argparse.ArgumentParser(description="korvane sandbox on loopback")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--max-seconds", type=float, default=3600)
    options = parser.parse_args()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    # Orphans of remote sessions become ours, so the stop can end them too.
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    sandbox = Sandbox(options.dir)
    status = 0
    try:
        sandbox.make_keys()
        sandbox.make_certificates()
        sandbox.start_hosts()
        sandbox.start_service()
        sandbox.start_proxy()
        sandbox.start_auth_proxy()
        sandbox.start_link()
        sandbox.write_state()
        sandbox.run_until_stopped(options.max_seconds, stop)
    except subprocess.CalledProcessError as e:
        log(f"{' '.join(e.cmd)} failed: {e.stderr.decode(errors='replace').strip()}")
        status = 1
    except Exception as e:
        log(f"cannot start: {e}")
        status = 1
    finally:
        sandbox.shutdown()
    return status


if __name__ == "__main__":
    sys.exit(main())
