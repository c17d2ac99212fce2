"""Hostile LAN peers against the camera probe's TCP listener, and what the camera process
costs meanwhile. Each attacker runs on its own thread, is bounded in time and bytes, and
stops when told; the figures are read from /proc.

    with Watch(pid) as w: ...; w.peak_rss_kb, w.cpu_share()
"""
import os
import select
import socket
import threading
import time

CHUNK = 16384
TCP_ESTABLISHED = 1


def tcp_state(s):
    """The kernel's state of a TCP socket (1 established, 8 the peer closed, 7 reset)."""
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return 0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Watch:
    """Samples a process's resident memory every 50 ms; CPU is taken at both ends."""

    def __init__(self, pid):
        self.pid = pid
        self.base_rss_kb = rss_kb(pid)
        self.peak_rss_kb = self.base_rss_kb
        self.peak_fds = 0
        self._stop = threading.Event()
        self._t0 = time.monotonic()
        self._cpu0 = cpu_seconds(pid)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                self.peak_rss_kb = max(self.peak_rss_kb, rss_kb(self.pid))
                self.peak_fds = max(self.peak_fds, open_fds(self.pid))
            except (FileNotFoundError, ProcessLookupError):
                return

    def cpu_share(self):
        """CPU seconds per second of wall time since the watch began (1.0 = one core)."""
        return (cpu_seconds(self.pid) - self._cpu0) / max(time.monotonic() - self._t0, 1e-3)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)


class Attack:
    """A set of attacker threads sharing one stop flag and a table of findings."""

    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host
        self.stop = threading.Event()
        self.found = {}
        self._lock = threading.Lock()
        self._threads = []

    def note(self, key, value=1, how="add"):
        with self._lock:
            if how == "add":
                self.found[key] = self.found.get(key, 0) + value
            elif how == "max":
                self.found[key] = max(self.found.get(key, 0), value)
            else:
                self.found[key] = value

    def seen(self, key, default=0):
        with self._lock:
            return self.found.get(key, default)

    def spawn(self, fn, *args):
        t = threading.Thread(target=self._guard, args=(fn, *args), daemon=True)
        self._threads.append(t)
        t.start()

    def _guard(self, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # an attacker that breaks is a finding, not a test failure
            self.note("attacker errors: " + type(e).__name__)

    def join(self, timeout=60):
        self.stop.set()
        end = time.monotonic() + timeout
        for t in self._threads:
            t.join(timeout=max(0.1, end - time.monotonic()))

    def connect(self, timeout=5, src=None, rcvbuf=None):
        """A connection from src (a loopback address of 127/8, the whole of which is this host's),
        with a receive buffer of rcvbuf bytes when given."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if src:
                s.bind((src, 0))
            s.settimeout(timeout)
            s.connect((self.host, self.port))
        except OSError:
            s.close()
            raise
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def _gone(self, s):
        """Whether the camera closed the connection (what it sent is read and dropped)."""
        s.setblocking(False)
        try:
            while True:
                got = s.recv(65536)
                if got == b"":
                    return True
        except BlockingIOError:
            return False
        except OSError:
            return True

    # --- the attackers ---------------------------------------------------------------------

    def idle(self, count):
        """Connections that never send a byte, re-opened as the camera closes them."""
        socks = []
        while not self.stop.is_set():
            while len(socks) < count and not self.stop.is_set():
                try:
                    socks.append(self.connect())
                    self.note("idle opened")
                except OSError:
                    self.note("idle connect failed")
                    break
            alive = []
            for s in socks:
                s.setblocking(False)
                try:
                    gone = s.recv(1) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.note("idle closed by camera")
                    s.close()
                else:
                    alive.append(s)
            socks = alive
            self.note("idle open now", len(socks), "set")
            self.stop.wait(0.2)
        for s in socks:
            s.close()

    def slow_head(self, vhost, src=None, gap=1.0):
        """A request head sent one byte every gap seconds, opened again when cut; counts how long
        the camera let it go on."""
        head = f"GET /{vhost}/ipc.flv?_token=slow HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "X-Pad: " + "p" * 200 + "\r\n\r\n"
        while not self.stop.is_set():
            try:
                s = self.connect(src=src)
            except OSError:
                self.note("slow head connect failed")
                self.stop.wait(0.1)
                continue
            t0 = time.monotonic()
            try:
                for ch in head.encode():
                    s.sendall(bytes([ch]))
                    if self.stop.wait(gap):
                        break
                    s.setblocking(False)
                    try:
                        if s.recv(1) == b"":
                            break
                    except BlockingIOError:
                        pass
                    s.setblocking(True)
            except OSError:
                pass
            finally:
                self.note("slow head lasted max s", round(time.monotonic() - t0, 1), "max")
                self.note("slow heads ended")
                s.close()

    def endless(self, method, path, limit_bytes, token="endless"):
        """One chunked body that never ends (up to limit_bytes), to one route; what the camera answered."""
        s = self.connect()
        sep = "&" if "?" in path else "?"
        s.sendall((f"{method} {path}{sep}_token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n").encode())
        piece = b"%x\r\n" % CHUNK + os.urandom(CHUNK) + b"\r\n"
        what = f"endless {method} {path.split('?')[0]}"
        sent = 0
        answer = b""
        pending = b""
        s.setblocking(False)
        idle_since = time.monotonic()
        try:
            while not self.stop.is_set() and time.monotonic() - idle_since < 5:
                want_write = sent < limit_bytes
                r, w, _ = select.select([s], [s] if want_write else [], [], 0.2)
                if r:
                    got = s.recv(65536)
                    if got == b"":
                        break
                    answer += got[:256]
                    idle_since = time.monotonic()
                if w:
                    if not pending:
                        pending = piece
                    n = s.send(pending)
                    pending = pending[n:]
                    if (sent + n) >> 20 != sent >> 20:
                        self.note(what + " sent MB", (sent + n) >> 20, "max")  # read while it runs
                    sent += n
                    idle_since = time.monotonic()
        except OSError:
            # A camera that answers and closes while body bytes are still coming resets the
            # connection; the answer it sent first is still there to be read.
            try:
                answer += s.recv(65536)[:256]
            except OSError:
                pass
        self.note(what + " sent MB", sent >> 20, "max")
        if answer:
            self.note(what + " answer", answer.split(b"\r\n", 1)[0].decode(errors="replace"), "set")
        s.close()

    def pipelined(self, vhost, token, limit_bytes):
        """A live stream opened, its answer read, and requests pipelined behind it as fast as they go."""
        s = self.connect()
        s.sendall(f"GET /{vhost}/ipc.flv?_token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        extra = (f"POST /{vhost}/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nping").encode() * 256
        sent = 0
        s.setblocking(False)
        try:
            while sent < limit_bytes and not self.stop.is_set():
                try:
                    sent += s.send(extra)
                except BlockingIOError:
                    self.note("pipelined writes blocked")
                    self.stop.wait(0.05)
                try:
                    if s.recv(65536) == b"":
                        break
                except BlockingIOError:
                    pass
        except OSError:
            pass
        self.note("pipelined sent MB", sent >> 20, "max")
        s.close()

    def unread_pipeline(self, vhost, limit_bytes, src=None):
        """Small commands pipelined on one connection as fast as the camera takes them, and not
        one answer read."""
        s = self.connect(src=src, rcvbuf=4096)
        one = (f"POST /{vhost}/command?_token=pipe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n"
               "ping").encode()
        extra = one * 256
        sent = 0
        s.setblocking(False)
        try:
            while sent < limit_bytes and not self.stop.is_set():
                try:
                    sent += s.send(extra)
                except BlockingIOError:
                    self.note("unread pipeline writes blocked")
                    self.stop.wait(0.05)
        except OSError:
            self.note("unread pipeline cut by camera")
        self.note("unread pipeline sent KB", sent >> 10, "max")
        s.close()

    def unread_stream(self, vhost, src=None, token="unread"):
        """A live stream asked for and never read, opened again when the camera ends it."""
        while not self.stop.is_set():
            try:
                s = self.connect(src=src, rcvbuf=4096)
                s.sendall(f"GET /{vhost}/ipc.flv?_token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            except OSError:
                self.note("unread stream connect failed")
                self.stop.wait(0.1)
                continue
            self.note("unread streams opened")
            # Never read: whether the camera let it go is read from the socket's state.
            while not self.stop.wait(0.2):
                if tcp_state(s) != TCP_ESTABLISHED:
                    break
            else:
                s.close()
                return
            self.note("unread streams ended by camera")
            s.close()

    def slow_talk(self, vhost, src=None, gap=2.0):
        """A talk-back upload that sends one byte every gap seconds (under the idle time-out),
        opened again when the camera ends it."""
        while not self.stop.is_set():
            try:
                s = self.connect(src=src)
                s.sendall((f"POST /{vhost}/voice?_token=slowtalk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n").encode())
            except OSError:
                self.note("slow talk connect failed")
                self.stop.wait(0.1)
                continue
            self.note("slow talks opened")
            try:
                while not self.stop.wait(gap):
                    if self._gone(s):
                        self.note("slow talks ended by camera")
                        break
                    s.setblocking(True)
                    s.sendall(b"1\r\nx\r\n")
            except OSError:
                self.note("slow talks ended by camera")
            s.close()
