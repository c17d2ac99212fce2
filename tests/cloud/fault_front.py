"""A misbehaving network in front of one role of the local cloud: a TCP proxy in a process of its
own (started and stopped by its pid, like mosquitto), whose behaviour a test switches while it
runs.

    device --> outer listener --> target            (a plain role: gateway, files, ...)
    device --> outer listener --> TLS-PSK front --> inner listener --> broker's plain listener

For the broker the TLS is ended by stunnel with the devices' keys (`MqttFaultLab`), so the inner
listener sees the MQTT packets themselves; both listeners live in this one process and take the
same mode. Modes:

    pass          bytes flow both ways
    refuse        each new connection is accepted and closed at once
    blackhole     connections are accepted and nothing is read or sent (open ones freeze too)
    close         each connection ends after every packet from the server (an MQTT packet on
                  the inner side, a read on a plain role)
    connack N     the inner side answers CONNECT itself with CONNACK return code N and closes
    rate N        at most N bytes a second each way, per connection
    down          not listening: connections are refused by the kernel

Switching to refuse, close, connack or down closes the connections that are open, as a server
that fails does. The control port (loopback) takes one command a line and answers "ok" once the
mode holds: "mode pass", "mode connack 3", "mode rate 2000", "stats" (a JSON line of counters).

Run: python3 fault_front.py --control PORT --outer LISTEN_PORT:TARGET_PORT [--inner LISTEN_PORT:TARGET_PORT]
"""
import argparse
import asyncio
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
MODES = ("pass", "refuse", "blackhole", "close", "connack", "rate", "down")
CUTTING = ("refuse", "close", "connack", "down")
CHUNK = 16384


def mqtt_packets(buf):
    """(whole packets, rest) of the bytes buf holds; a packet whose length field is broken ends
    the split (the rest is passed on as it is)."""
    out = []
    while True:
        if len(buf) < 2:
            return out, buf
        n, mult, i = 0, 1, 1
        while True:
            if i >= len(buf) or i > 4:
                return out, buf
            b = buf[i]
            n += (b & 127) * mult
            mult *= 128
            i += 1
            if not b & 128:
                break
        if len(buf) < i + n:
            return out, buf
        out.append(bytes(buf[:i + n]))
        buf = buf[i + n:]


class Pipe:
    """One direction of one connection."""

    def __init__(self, front, conn, reader, writer, framed, from_server):
        self.front, self.conn = front, conn
        self.reader, self.writer = reader, writer
        self.framed, self.from_server = framed, from_server
        self.pending = b""

    async def run(self):
        try:
            while True:
                await self.front.unfrozen.wait()
                data = await self.reader.read(CHUNK)
                if not data:
                    return
                await self.front.unfrozen.wait()
                mode = self.front.mode
                if mode == "rate":
                    await self.paced(data)
                    continue
                if mode == "close" and self.from_server:
                    if self.framed:
                        packets, self.pending = mqtt_packets(self.pending + data)
                        if packets:
                            self.writer.write(packets[0])
                            await self.writer.drain()
                            self.front.count("closed_after_packet")
                            return
                        continue
                    self.writer.write(data)
                    await self.writer.drain()
                    self.front.count("closed_after_packet")
                    return
                self.writer.write(self.pending + data)
                self.pending = b""
                await self.writer.drain()
        except (ConnectionError, OSError):
            return
        finally:
            self.conn.close()

    async def paced(self, data):
        rate = max(1, self.front.arg)
        for i in range(0, len(data), max(1, rate // 10)):
            piece = data[i:i + max(1, rate // 10)]
            self.writer.write(piece)
            await self.writer.drain()
            await asyncio.sleep(len(piece) / rate)


class Conn:
    def __init__(self, front):
        self.front = front
        self.writers = []
        self.tasks = []
        self.closed = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        for w in self.writers:
            try:
                w.close()
            except Exception:
                pass
        for t in self.tasks:
            if t is not asyncio.current_task():
                t.cancel()
        self.front.conns.discard(self)


class Listener:
    def __init__(self, front, port, target_port, framed):
        self.front, self.port, self.target_port, self.framed = front, port, target_port, framed
        self.server = None

    async def open(self):
        if self.server is None:
            self.server = await asyncio.start_server(self.accept, HOST, self.port, reuse_address=True)

    async def shut(self):
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()
            self.server = None

    async def accept(self, reader, writer):
        front = self.front
        front.count("accepted")
        mode = front.mode
        conn = Conn(front)
        conn.writers.append(writer)
        front.conns.add(conn)
        try:
            if mode == "refuse" or mode == "down":
                front.count("refused")
                conn.close()
                return
            if mode == "blackhole":
                front.count("blackholed")
                await front.unfrozen.wait()
            if self.framed and front.mode == "connack":
                await self.answer_connect(reader, writer)
                conn.close()
                return
            try:
                up_r, up_w = await asyncio.open_connection(HOST, self.target_port)
            except OSError:
                front.count("target_unreachable")
                conn.close()
                return
            conn.writers.append(up_w)
            a = asyncio.ensure_future(Pipe(front, conn, reader, up_w, self.framed, False).run())
            b = asyncio.ensure_future(Pipe(front, conn, up_r, writer, self.framed, True).run())
            conn.tasks += [a, b]
            await asyncio.gather(a, b, return_exceptions=True)
        finally:
            conn.close()

    async def answer_connect(self, reader, writer):
        buf = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            packets, buf = mqtt_packets(buf)
            if packets:
                if packets[0][0] >> 4 == 1:
                    writer.write(bytes([0x20, 2, 0, self.front.arg & 0xFF]))
                    await writer.drain()
                    self.front.count("connack_sent")
                return
            try:
                data = await asyncio.wait_for(reader.read(CHUNK), deadline - time.monotonic())
            except (asyncio.TimeoutError, OSError):
                return
            if not data:
                return
            buf += data


class Front:
    def __init__(self, routes):
        self.mode, self.arg = "pass", 0
        self.unfrozen = asyncio.Event()
        self.unfrozen.set()
        self.conns = set()
        self.counters = {}
        self.listeners = [Listener(self, lp, tp, framed) for lp, tp, framed in routes]

    def count(self, what):
        self.counters[what] = self.counters.get(what, 0) + 1

    async def set_mode(self, mode, arg):
        self.mode, self.arg = mode, arg
        if mode == "blackhole":
            self.unfrozen.clear()
        else:
            self.unfrozen.set()
        if mode in CUTTING:
            for c in list(self.conns):
                c.close()
        for l in self.listeners:
            await (l.shut() if mode == "down" else l.open())

    async def control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                words = line.decode().split()
                if words[:1] == ["stats"]:
                    stats = dict(self.counters, mode=self.mode, arg=self.arg, open=len(self.conns))
                    writer.write((json.dumps(stats) + "\n").encode())
                elif len(words) in (2, 3) and words[0] == "mode" and words[1] in MODES:
                    await self.set_mode(words[1], int(words[2]) if len(words) == 3 else 0)
                    writer.write(b"ok\n")
                else:
                    writer.write(b"error\n")
                await writer.drain()
        except (ConnectionError, ValueError, OSError):
            return
        finally:
            writer.close()


def parse_route(text):
    listen, target = text.split(":")
    return int(listen), int(target)


async def main(args):
    routes = [parse_route(args.outer) + (False,)]
    if args.inner:
        routes.append(parse_route(args.inner) + (True,))
    front = Front(routes)
    await front.set_mode(args.mode, args.arg)
    ctl = await asyncio.start_server(front.control, HOST, args.control, reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    ctl.close()
    for l in front.listeners:
        await l.shut()
    for c in list(front.conns):
        c.close()


# --- the test's side ---------------------------------------------------------------------------

def _die_with_parent():
    # A front left by a test that was killed must not hold the settings' fixed port.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class FaultFront:
    """The front as a process: outer (listen port, target port), inner likewise or None."""

    def __init__(self, outer, inner=None, log_path=None):
        self.control_port = _free_port()
        self.outer, self.inner = outer, inner
        args = [sys.executable, os.path.abspath(__file__), "--control", str(self.control_port),
                "--outer", f"{outer[0]}:{outer[1]}"]
        if inner:
            args += ["--inner", f"{inner[0]}:{inner[1]}"]
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)
        if log_path:
            log.close()
        self._ctl = None
        deadline = time.monotonic() + 20
        while self._ctl is None:
            try:
                self._ctl = socket.create_connection((HOST, self.control_port), timeout=0.5)
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("fault front did not start")
                time.sleep(0.05)
        self._ctl.settimeout(20)
        self._file = self._ctl.makefile("rw")

    def _ask(self, line):
        self._file.write(line + "\n")
        self._file.flush()
        reply = self._file.readline().strip()
        if not reply or reply == "error":
            raise RuntimeError(f"fault front refused {line!r}: {reply!r}")
        return reply

    def mode(self, name, arg=None):
        """Switches the mode; returns once it holds."""
        assert name in MODES, name
        self._ask(f"mode {name}" + ("" if arg is None else f" {int(arg)}"))

    def stats(self):
        return json.loads(self._ask("stats"))

    def close(self):
        if self._ctl is not None:
            self._ctl.close()
            self._ctl = None
        from cloud.proc import stop_process  # the test's side only: the front runs as a script
        stop_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MqttFaultLab:
    """The broker's TLS-PSK role behind a fault front: the device reaches tls_port (the settings'
    port), the front passes it to stunnel with the devices' keys, stunnel to the front's inner
    listener, and that to the broker's plain listener, where the cloud's responders are too."""

    def __init__(self, broker, identities, tls_port, log_dir=None):
        from cloud.fake_broker import PskFront  # the test side only: the front itself needs none of it
        self.broker = broker
        self.tls_port = tls_port
        psk_port, inner_port = _free_port(), _free_port()
        self.front = FaultFront((tls_port, psk_port), (inner_port, broker.plain_port),
                                log_path=os.path.join(log_dir, "fault_front.log") if log_dir else None)
        try:
            self.psk = PskFront(identities, psk_port, inner_port)
        except BaseException:
            self.front.close()
            raise
        self._log_dir = log_dir

    def mode(self, name, arg=None):
        self.front.mode(name, arg)

    def close(self):
        self.front.close()
        if self._log_dir:
            with open(os.path.join(self._log_dir, "stunnel.log"), "w") as f:
                f.write(self.psk.log_text())
        self.psk.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="fault-injecting TCP front")
    p.add_argument("--control", type=int, required=True)
    p.add_argument("--outer", required=True)
    p.add_argument("--inner")
    p.add_argument("--mode", default="pass", choices=MODES)
    p.add_argument("--arg", type=int, default=0)
    asyncio.run(main(p.parse_args()))
