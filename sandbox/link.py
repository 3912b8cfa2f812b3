"""A link emulator: TCP relays that make loopback behave like a far-away link.

A Link holds what the relays in front of one remote site share: the one-way
delay and the rate of each direction ("up" is towards the site, "down" back),
and the black hole switch. Each Relay listens on 127.0.0.1 and forwards every
connection it accepts to one target port through its Link:

  - a byte read at time t leaves the relay at t + delay, where delay is half
    the set round trip; so a round trip through it takes the set rtt longer;
  - a direction with a rate passes its bytes one after the other at that rate,
    all connections of all relays of the link together, as one wire does:
    bytes wait, in order, and are never dropped. A connection queues at most
    QUEUE_SLACK bytes plus what is on the wire in one delay, then stops
    reading, so its sender sees the back-pressure a real link gives;
  - a new connection costs the round trip of a TCP handshake: the relay
    connects to the target one and a half round trips after accepting, and
    holds the client's first bytes until then;
  - drop() closes every relayed connection, both sides, at once; the relays
    keep listening;
  - while the black hole is on nothing is forwarded and nothing is closed:
    bytes already read wait in their queues (the senders soon stall), new
    connections are accepted but not connected onwards; turned off, all of it
    goes on where it stood (the waiting bytes go out as soon as they are due).
"""

import collections
import socket
import threading
import time

CHUNK = 256 * 1024
QUEUE_SLACK = 4 * 1024 * 1024
EOF = None


class Direction:
    """One way of the link: its delay and rate, and when its wire is next free."""

    def __init__(self):
        self.delay = 0.0  # seconds
        self.rate = 0.0  # bytes per second; 0: no limit
        self.free_at = 0.0
        self.lock = threading.Lock()

    def due(self, size, arrival):
        """When size bytes that reached the relay at arrival leave it."""
        with self.lock:
            if self.rate <= 0:
                return arrival + self.delay
            start = max(arrival, self.free_at)
            self.free_at = start + size / self.rate
            return self.free_at + self.delay

    def queue_limit(self):
        return QUEUE_SLACK + int(self.rate * self.delay)


class Link:
    def __init__(self):
        self.up = Direction()
        self.down = Direction()
        self.blackhole = False
        self.lock = threading.Lock()
        self.connections = set()

    def set(self, rtt_ms=0.0, up_kbit=0.0, down_kbit=0.0):
        for direction, kbit in ((self.up, up_kbit), (self.down, down_kbit)):
            with direction.lock:
                direction.delay = rtt_ms / 2000.0
                direction.rate = kbit * 1000 / 8
                direction.free_at = min(direction.free_at, time.monotonic())

    def rtt(self):
        return self.up.delay + self.down.delay

    def set_blackhole(self, on):
        self.blackhole = on
        for connection in self.live():
            connection.wake()

    def drop(self):
        for connection in self.live():
            connection.close()

    def live(self):
        with self.lock:
            return list(self.connections)


class Queue:
    """The bytes of one direction of one connection, each chunk with its due time."""

    def __init__(self, link, direction):
        self.link = link
        self.direction = direction
        self.items = collections.deque()
        self.size = 0
        self.closed = False
        self.cond = threading.Condition()

    def put(self, due, data):
        with self.cond:
            while self.size >= self.direction.queue_limit() and not self.closed:
                self.cond.wait()
            self.items.append((due, data))
            self.size += len(data) if data else 0
            self.cond.notify_all()

    def take(self):
        """The next chunk once it is due and the link forwards; None once closed."""
        with self.cond:
            while not self.closed:
                if not self.items or self.link.blackhole:
                    self.cond.wait()
                    continue
                due, data = self.items[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                self.items.popleft()
                self.size -= len(data) if data else 0
                self.cond.notify_all()
                return ("eof", b"") if data is EOF else ("data", data)
            return None

    def wake(self, close=False):
        with self.cond:
            self.closed = self.closed or close
            self.cond.notify_all()


class Relayed:
    """One client connection and its connection onwards to the target."""

    def __init__(self, relay, client):
        self.relay = relay
        self.link = relay.link
        self.client = client
        self.server = None
        self.accepted = time.monotonic()
        self.up = Queue(self.link, self.link.up)
        self.down = Queue(self.link, self.link.down)
        self.lock = threading.Lock()
        self.closed = False
        self.halves = 0  # directions that have passed their end-of-file

    def start(self):
        with self.link.lock:
            self.link.connections.add(self)
        # The handshake: the client's bytes count as sent one round trip after
        # the accept, and the target sees the connection half a trip later.
        handshake = self.accepted + self.link.rtt()
        threading.Thread(target=self.read, args=(self.client, self.up, self.link.up, handshake),
                         daemon=True).start()
        threading.Thread(target=self.open, args=(handshake + self.link.up.delay,),
                         daemon=True).start()

    def open(self, at):
        while not self.closed and (self.link.blackhole or time.monotonic() < at):
            with self.up.cond:
                self.up.cond.wait(0.2 if self.link.blackhole else at - time.monotonic())
        try:
            server = socket.create_connection(("127.0.0.1", self.relay.target_port), 10)
            server.settimeout(None)
            server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            self.close()
            return
        with self.lock:
            if self.closed:
                server.close()
                return
            self.server = server
        threading.Thread(target=self.read, args=(server, self.down, self.link.down, 0.0),
                         daemon=True).start()
        threading.Thread(target=self.write, args=(self.client, self.down, "down_bytes"),
                         daemon=True).start()
        self.write(server, self.up, "up_bytes")

    def read(self, sock, queue, direction, not_before):
        while True:
            try:
                data = sock.recv(CHUNK)
                # A delayed acknowledgement would hold back the peer's next
                # small write (its Nagle waits for it) by up to 40 ms.
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                data = b""
            arrival = max(time.monotonic(), not_before)
            if not data:
                queue.put(direction.due(0, arrival), EOF)
                return
            queue.put(direction.due(len(data), arrival), data)

    def write(self, sock, queue, counter):
        while True:
            item = queue.take()
            if item is None:
                return
            kind, data = item
            try:
                if kind == "eof":
                    sock.shutdown(socket.SHUT_WR)
                    break
                sock.sendall(data)
            except OSError:
                self.close()
                return
            self.relay.count(counter, len(data))
        with self.lock:
            self.halves += 1
            done = self.halves == 2
        if done:
            self.close()

    def wake(self):
        self.up.wake()
        self.down.wake()

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            sockets = [s for s in (self.client, self.server) if s is not None]
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.up.wake(close=True)
        self.down.wake(close=True)
        with self.link.lock:
            self.link.connections.discard(self)


class Relay:
    """Listens on 127.0.0.1 at a free port; forwards to target_port through link."""

    def __init__(self, link, target_port):
        self.link = link
        self.target_port = target_port
        self.stats = {"connections": 0, "up_bytes": 0, "down_bytes": 0}
        self.stats_lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.count("connections", 1)
            Relayed(self, client).start()

    def count(self, key, n):
        with self.stats_lock:
            self.stats[key] += n

    def snapshot(self):
        with self.stats_lock:
            return dict(self.stats)
