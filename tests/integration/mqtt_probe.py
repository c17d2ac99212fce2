"""The device side of the MQTT integration tests: the mqtt_probe program,
driven line by line, and the deployment settings the build rendered."""
import os
import re
import subprocess
import threading
import time

from cloud.proc import build_dir


def settings():
    """DC_SET_* values of the device-cloud settings header of this build."""
    path = os.path.join(build_dir(), "generated", "device_cloud", "device_cloud_settings.h")
    values = {}
    with open(path) as f:
        for m in re.finditer(r'^#define (DC_SET_\w+) (?:"((?:[^"\\]|\\.)*)"|(\d+))\s*$', f.read(), re.M):
            values[m.group(1)] = m.group(2) if m.group(2) is not None else int(m.group(3))
    return values


def broker_host(product_id):
    """The broker host a device of the default region derives."""
    return f"{product_id}.{settings()['DC_SET_MQTT_DOMAIN_DEFAULT']}"


def tls_port():
    return settings()["DC_SET_MQTT_PORT_TLS"]



_TAKEN = object()  # a reply line already handed to call()

class Probe:
    """One mqtt_probe process. Lines it prints are kept in order; expect()
    waits for the next one that matches, from a cursor that only moves on."""

    def __init__(self, identity, log_path, program="mqtt_probe", **options):
        args = [os.path.join(build_dir(), "tests", "device_cloud", program),
                f"product={identity.product_id}", f"device={identity.device_name}",
                f"secret={identity.device_secret}"]
        args += [f"{k}={v}" for k, v in options.items()]
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log,
                                     text=True, bufsize=1)
        self.lines = []
        self._cursor = 0
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # the program ended
            self._cond.notify_all()

    def expect(self, pattern, timeout=10.0):
        """The groups of the next line matching pattern (a regex from the line's start)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self._cursor < len(self.lines):
                    line = self.lines[self._cursor]
                    self._cursor += 1
                    if line is None:
                        raise EOFError(f"probe ended while waiting for {pattern!r}")
                    if line is _TAKEN:
                        continue
                    m = rx.match(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line matching {pattern!r}; seen: {self.lines[-20:]}")
                self._cond.wait(left)

    def seen(self, pattern):
        """True when any line so far matches (the cursor does not move)."""
        rx = re.compile(pattern)
        with self._cond:
            return any(isinstance(line, str) and rx.match(line) for line in self.lines)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def call(self, line, reply, timeout=15.0):
        """Sends a command and returns the fields of its reply line.

        Events the device prints before the reply stay for expect(): only the reply line is taken."""
        self.send(line)
        rx = re.compile(rf"{reply} (.*)$")
        deadline = time.monotonic() + timeout
        with self._cond:
            scanned = self._cursor
            while True:
                while scanned < len(self.lines):
                    text = self.lines[scanned]
                    if text is None:
                        raise EOFError(f"probe ended while waiting for {reply!r}")
                    m = rx.match(text) if text is not _TAKEN else None
                    if m:
                        self.lines[scanned] = _TAKEN
                        return m.group(1).split()
                    scanned += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no reply {reply!r}; seen: {self.lines[-20:]}")
                self._cond.wait(left)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=25)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        self._log.close()
        return self.proc.returncode


def log_dir(group, request):
    """Logs of one test, kept in the build tree for a look after a failure."""
    d = os.path.join(build_dir(), "test-logs", group, request.node.name)
    os.makedirs(d, exist_ok=True)
    return d


def payload(hex_text):
    return b"" if hex_text == "-" else bytes.fromhex(hex_text)
