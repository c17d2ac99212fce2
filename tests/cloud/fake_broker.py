"""A scripted MQTT broker for packets a real broker never sends, behind a TLS
front with the devices' pre-shared keys (stunnel), so the device reaches it
exactly as it reaches the cloud's broker.

The test plays the broker: it accepts a connection, reads the packets the
device sent and writes whatever bytes it wants back.
"""
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

from cloud.broker import PSK_CIPHERS, read_log, write_psk_file
from cloud.proc import LOOPBACK, free_port, stop_process, wait_port

STUNNEL = "/usr/bin/stunnel4"


def rem_len(n):
    out = bytearray()
    while True:
        d = n % 128
        n //= 128
        if n:
            d |= 0x80
        out.append(d)
        if not n:
            return bytes(out)


def pkt(header, body=b""):
    return bytes([header]) + rem_len(len(body)) + body


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return len(b).to_bytes(2, "big") + b


def connack(code=0):
    return pkt(0x20, bytes([0, code]))


def suback(packet_id, codes=b"\x01"):
    return pkt(0x90, packet_id.to_bytes(2, "big") + codes)


def publish(topic, payload, qos=0, packet_id=0):
    payload = payload.encode() if isinstance(payload, str) else payload
    return pkt(0x30 | (qos << 1), text(topic) + (packet_id.to_bytes(2, "big") if qos else b"") + payload)


class Packet:
    def __init__(self, header, body):
        self.header = header
        self.body = body

    @property
    def type(self):
        return self.header >> 4

    @property
    def packet_id(self):
        return int.from_bytes(self.body[:2], "big")

    def __repr__(self):
        return f"Packet(0x{self.header:02x}, {self.body!r})"


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self._buf = b""

    def _take(self, n, deadline):
        while len(self._buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("nothing from the device")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("device closed the connection")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def read(self, timeout=5.0):
        """The next packet the device sent."""
        deadline = time.monotonic() + timeout
        header = self._take(1, deadline)[0]
        n, mult = 0, 1
        while True:
            b = self._take(1, deadline)[0]
            n += (b & 127) * mult
            mult *= 128
            if not b & 128:
                break
        return Packet(header, self._take(n, deadline))

    def read_until(self, ptype, timeout=5.0):
        """Packets up to and including the first of type ptype (others are returned too)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            p = self.read(max(0.01, deadline - time.monotonic()))
            seen.append(p)
            if p.type == ptype:
                return seen

    def send(self, data):
        self.sock.sendall(data)

    def closed(self, timeout=5.0):
        """True when the device closes the connection within timeout (packets before are dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._take(len(self._buf) + 1, deadline)
        except EOFError:
            return True
        except TimeoutError:
            return False

    def close(self):
        self.sock.close()


class FakeBroker:
    """Listens on 127.0.0.1 for the TLS front's plain connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=10.0):
        if not select.select([self.sock], [], [], timeout)[0]:
            raise TimeoutError("no device connected")
        s, _ = self.sock.accept()
        return Conn(s)

    def accept_session(self, timeout=10.0, code=0):
        """Accepts a device, reads its CONNECT and answers it; the connection."""
        conn = self.accept(timeout)
        p = conn.read()
        assert p.type == 1, p
        conn.send(connack(code))
        return conn

    def close(self):
        self.sock.close()


class PskFront:
    """stunnel accepting TLS-PSK on tls_port (the identities' keys) and
    forwarding each connection in plain to target_port."""

    def __init__(self, identities, tls_port, target_port):
        self.dir = tempfile.mkdtemp(prefix="ek-pskfront-")
        psk = os.path.join(self.dir, "psk.txt")
        write_psk_file(psk, identities, 0o600)
        self.log_path = os.path.join(self.dir, "stunnel.log")
        conf = os.path.join(self.dir, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\ndebug = 5\n"
                    f"output = {self.log_path}\n"
                    "[mqtt]\n"
                    f"accept = {LOOPBACK}:{tls_port}\n"
                    f"connect = {LOOPBACK}:{target_port}\n"
                    f"ciphers = {PSK_CIPHERS}\n"
                    "sslVersion = TLSv1.2\n"
                    f"PSKsecrets = {psk}\n")
        self.tls_port = tls_port
        self.proc = subprocess.Popen([STUNNEL, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            wait_port(tls_port)
        except TimeoutError:
            self.close()
            raise

    def log_text(self):
        return read_log(self.log_path)

    def close(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


__all__ = ["FakeBroker", "PskFront", "Packet", "pkt", "text", "connack", "suback", "publish", "free_port"]
