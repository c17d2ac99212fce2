"""The device cloud's MQTT broker: mosquitto with a TLS-PSK listener for devices
and a plain listener on 127.0.0.1 for the cloud's own responders.

Devices authenticate with a pre-shared key: identity product id + device name,
key the Base64-decoded device secret (as the device derives it).
"""
import base64
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

import paho.mqtt.client as mqtt

from cloud.proc import LOOPBACK, free_port, wait_port

MOSQUITTO = "/usr/sbin/mosquitto"
# The device offers exactly these two suites (AES-128 preferred).
PSK_CIPHERS = "PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA"


@dataclass(frozen=True)
class Identity:
    product_id: str
    device_name: str
    device_secret: str  # Base64 text

    @property
    def psk_identity(self):
        return self.product_id + self.device_name

    @property
    def psk_hex(self):
        return base64.b64decode(self.device_secret).hex()

    @property
    def client_id(self):
        return self.product_id + self.device_name


def write_psk_file(path, identities, mode):
    """The devices' pre-shared keys as mosquitto and stunnel read them: "identity:hex key" lines."""
    with open(path, "w") as f:
        for ident in identities:
            f.write(f"{ident.psk_identity}:{ident.psk_hex}\n")
    os.chmod(path, mode)


def read_log(path):
    """A process's log so far; empty when it wrote none."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def make_identity(product_id="EKTEST0001", device_name="cam01", key=None):
    key = key if key is not None else os.urandom(16)
    return Identity(product_id, device_name, base64.b64encode(key).decode())


class Broker:
    """One mosquitto process; stop, kill, pause and restart keep its ports."""

    def __init__(self, identities, tls_port=None, plain_port=None, workdir=None, extra_conf="", log_types=("all",)):
        self.identities = list(identities)
        self.tls_port = tls_port or free_port()
        self.plain_port = plain_port or free_port()
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="ek-broker-")
        # mosquitto started as root drops to its own user: it must still read its files.
        os.chmod(self.dir, 0o755)
        self.extra_conf = extra_conf
        self.log_types = tuple(log_types)
        self.proc = None
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self._write_files()

    def _write_files(self):
        psk = os.path.join(self.dir, "psk.txt")
        write_psk_file(psk, self.identities, 0o644)
        self.conf_path = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf_path, "w") as f:
            f.write(
                "per_listener_settings true\n"
                "persistence false\n"
                "log_dest stderr\n"
                + "".join(f"log_type {t}\n" for t in self.log_types)
                + f"listener {self.tls_port} {LOOPBACK}\n"
                "psk_hint ekora\n"
                f"psk_file {psk}\n"
                f"ciphers {PSK_CIPHERS}\n"
                "tls_version tlsv1.2\n"
                "allow_anonymous true\n"
                f"listener {self.plain_port} {LOOPBACK}\n"
                "allow_anonymous true\n" + self.extra_conf
            )
        os.chmod(self.conf_path, 0o644)

    def start(self):
        assert self.proc is None or self.proc.poll() is not None, "broker already running"
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf_path], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()
        try:
            # The plain port answers once the broker is up; the TLS port opens first.
            wait_port(self.plain_port)
        except TimeoutError:
            self.kill()
            raise
        return self

    def _signal(self, sig):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def stop(self):
        """Orderly stop (SIGTERM): clients see their connections closed."""
        if self.proc is None:
            return
        self._signal(signal.SIGCONT)
        self._signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def kill(self):
        """Abrupt end (SIGKILL)."""
        if self.proc is None:
            return
        self._signal(signal.SIGKILL)
        self.proc.wait()

    def pause(self):
        """SIGSTOP: connections stay open and nothing answers."""
        self._signal(signal.SIGSTOP)

    def resume(self):
        self._signal(signal.SIGCONT)

    def restart(self, down_s=0.0):
        self.kill()
        if down_s:
            time.sleep(down_s)
        return self.start()

    def close(self):
        self.kill()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        return read_log(self.log_path)

    def cloud_client(self, client_id="ek-cloud", timeout=5.0):
        """A paho client of the cloud side on the plain listener, its loop running."""
        c = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
        c.connect(LOOPBACK, self.plain_port, keepalive=30)
        c.loop_start()
        deadline = time.monotonic() + timeout
        while not c.is_connected():
            if time.monotonic() > deadline:
                c.loop_stop()
                raise TimeoutError("cloud client did not connect")
            time.sleep(0.01)
        return c

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
