"""Process and port helpers shared by the local-cloud services and the integration tests."""
import os
import socket
import subprocess
import time
from contextlib import contextmanager

LOOPBACK = "127.0.0.1"


def build_dir():
    return os.environ["EK_BUILD_DIR"]


def thread_sanitized():
    """Whether the build under test is the ThreadSanitizer one. Its resident memory is the
    sanitizer's (the shadow of every page once touched, the history of every thread ever started)
    and it runs several times slower: bounds on the camera's memory and on a viewer's lag are
    asserted by the other builds, which run the same tests."""
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return "EK_TSAN:BOOL=ON" in f.read()


def ca_dir():
    return os.environ["EK_TEST_CA_DIR"]


def free_port(host=LOOPBACK, kind=socket.SOCK_STREAM):
    """A port the kernel just handed out on host; good enough for one test run."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, host=LOOPBACK, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port} after {timeout}s")


def stop_process(proc, timeout=5.0):
    """Ends a process started here by its pid: SIGTERM, then SIGKILL after timeout."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextmanager
def running(args, log_path=None, ready_port=None, ready_host=LOOPBACK, **kw):
    """Run a program for the duration of the block; it is killed on exit whatever happens."""
    log = open(log_path, "wb") if log_path else subprocess.DEVNULL
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kw)
    try:
        if ready_port is not None:
            wait_port(ready_port, ready_host)
        yield proc
    finally:
        stop_process(proc)
        if log_path:
            log.close()
