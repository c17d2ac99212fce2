"""A program's output read line by line on a thread of its own, so that a test can wait for
a line by pattern with a deadline instead of for a fixed time."""
import queue
import re
import threading
import time


class LineReader:
    def __init__(self, stream, name="program"):
        self.name = name
        self.lines = []  # every line taken off the stream so far
        self._q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            line = raw if isinstance(raw, str) else raw.decode(errors="replace")
            self._q.put(line.rstrip("\n"))
        self._q.put(None)

    def wait(self, pattern, timeout=90.0):
        """The match of the next line matching pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._q.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"{self.name}: no line {pattern!r}; last: {self.lines[-15:]}")
            if line is None:
                raise EOFError(f"{self.name} ended before {pattern!r}; last: {self.lines[-15:]}")
            self.lines.append(line)
            m = rx.search(line)
            if m:
                return m

    def drain(self, timeout=30):
        """Every line up to the end of the stream (the program has ended)."""
        while True:
            line = self._q.get(timeout=timeout)
            if line is None:
                return
            self.lines.append(line)
