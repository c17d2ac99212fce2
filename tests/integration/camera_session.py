"""The camera probe (tests/p2p/camera_probe.cpp) as the integration tests drive it: started with
its arguments, its stdout lines waited for by pattern with a deadline, lines written to its
stdin, stopped by closing stdin (or, failing that, by its own pid)."""
import hashlib
import hmac
import os
import queue
import re
import subprocess
import threading
import time

from cloud.proc import build_dir

PROBE = os.path.join(build_dir(), "tests", "p2p", "camera_probe")
VHOST = "monitor.zelp"
FEEDBACK_HOST = "viewer.zelp"


def key_iv(info, token):
    """Key and initial counter block of the camera's AES-128-CTR: the hex HMAC-MD5 of the
    information text keyed with the token, its two halves taken as text."""
    h = hmac.new(token.encode(), info.encode(), hashlib.md5).hexdigest()
    return h[:16].encode(), h[16:].encode()


def openssl_args(info, token, decrypt=True):
    key, iv = key_iv(info, token)
    return ["openssl", "enc", "-d" if decrypt else "-e", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex()]


def ctr(info, token, data):
    """The same transform through openssl, so no code of ours touches the bytes."""
    return subprocess.run(openssl_args(info, token), input=data, capture_output=True, check=True,
                          timeout=60).stdout


class CameraProbe:
    def __init__(self, *args, wrap=(), **popen):
        """wrap: a command the probe runs under (such as ip netns exec NS)."""
        self.proc = subprocess.Popen([*wrap, PROBE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, **popen)
        self.lines = []  # read and not yet taken by wait()
        self.everything = []  # every line it printed
        self._q = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = int(self.wait(r"^PORT (\d+)$").group(1))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.everything.append(line)
            self._q.put(line)
        self._q.put(None)

    def wait(self, pattern, timeout=60.0):
        """The first line from now on (or already seen and not yet taken) matching pattern."""
        rx = re.compile(pattern)
        for i, line in enumerate(self.lines):
            m = rx.search(line)
            if m:
                del self.lines[i]
                return m
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line matching {pattern!r}; seen: {self.lines[-20:]}")
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise EOFError(f"probe ended before {pattern!r}; seen: {self.lines[-20:]}")
            m = rx.search(line)
            if m:
                return m
            self.lines.append(line)

    def seen(self, pattern):
        """Whether a line already read matches (lines still buffered are read first)."""
        while True:
            try:
                line = self._q.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return any(re.search(pattern, line) for line in self.lines)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def url(self, path, query=""):
        return f"http://127.0.0.1:{self.port}/{VHOST}{path}" + (f"?{query}" if query else "")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=10)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
