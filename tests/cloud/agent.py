"""The relay server (agent) of the P2P service on the STUN socket.

Serves classic STUN Binding Requests on two addresses x two ports (CHANGE-REQUEST
answered from the other address and/or port), and relays the devices' forward
headers on the same sockets:

    6|7, 0xFC, dest outer, dest aim, kind, agent-not-IPv4 flag, src agent, src outer, message
    6|7, 0xFB, dest outer, src agent, src outer, message

A relayed datagram goes to `dest outer` from the socket it came in on, with
`dest outer` taken out of the header, which is then the header the receiving
bus expects. As the real service, it relays only for a sender that names this
socket as its agent and its own source address as its outer address, and only
to a peer that has talked to this socket before (no reflection toward strangers).
A request's RESPONSE-ADDRESS is never followed: the answer goes to the sender.

Every relayed or refused datagram is logged on stdout as one line:
    relay SRC DST LEN | refuse SRC REASON
and, with --log-bindings, every Binding Request answered:
    binding udp|tcp SRC LOCAL
    python3 -m cloud.agent --ip 11.0.0.1 --ip 11.0.0.2 --port 3478 [--tcp] [--log-bindings]

With --tcp it also answers Binding Requests over TCP on the first address and
port (one STUN message after another on the stream); relaying over TCP is not
played.
"""
import argparse
import ipaddress
import selectors
import socket
import struct
import sys

BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
CHANGE_IP = 0x04
CHANGE_PORT = 0x02
FORWARD = 0xFC
TURN = 0xFB


def pack_addr(addr):
    """Port (network order) and IPv4 address, as the forward headers carry them."""
    return struct.pack("!H", addr[1]) + socket.inet_aton(addr[0])


def unpack_addr(data):
    if len(data) < 6:
        raise ValueError("short address")
    return socket.inet_ntoa(data[2:6]), struct.unpack("!H", data[:2])[0]


def stun_attr(kind, value):
    return struct.pack("!HH", kind, len(value)) + value


def stun_address(addr):
    return struct.pack("!BBH", 0, 1, addr[1]) + socket.inet_aton(addr[0])


def parse_stun(data):
    """(transaction id, {attr: value}) of a well-formed Binding Request, else None."""
    if len(data) < 20:
        return None
    kind, length = struct.unpack("!HH", data[:4])
    if kind != BINDING_REQUEST or length != len(data) - 20 or length % 4:
        return None
    attrs = {}
    pos = 20
    while pos < len(data):
        if pos + 4 > len(data):
            return None
        a, n = struct.unpack("!HH", data[pos:pos + 4])
        if pos + 4 + n > len(data):
            return None
        attrs[a] = data[pos + 4:pos + 4 + n]
        pos += 4 + n + (-n % 4)
    return data[4:20], attrs


class Agent:
    def __init__(self, ips, port, out=sys.stdout, tcp=False, log_bindings=False):
        self.ips = ips
        self.log_bindings = log_bindings
        self.ports = [port, port + 1]
        self.out = out
        self.socks = {}
        self.seen = {}  # socket address -> set of peers that talked to it
        for ip in ips:
            for p in self.ports:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((ip, p))
                self.socks[(ip, p)] = s
                self.seen[(ip, p)] = set()
        # STUN over TCP on the first address and port: devices whose UDP is
        # blocked learn their outer address there.
        self.tcp = None
        if tcp:
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.tcp.bind((ips[0], port))
            self.tcp.listen(16)
        self.streams = {}

    def log(self, line):
        self.out.write(line + "\n")
        self.out.flush()

    def other(self, local, flags):
        ip, port = local
        if flags & CHANGE_IP:
            ip = self.ips[1 - self.ips.index(ip)]
        if flags & CHANGE_PORT:
            port = self.ports[1 - self.ports.index(port)]
        return ip, port

    def on_stun(self, local, src, tid, attrs):
        # CHANGED-ADDRESS names the configured alternate (second address, second
        # port) whichever socket answers, as the sensors expect of a server.
        self.seen[local].add(src)
        if self.log_bindings:
            self.log("binding udp %s:%d %s:%d" % (src + local))
        flags = 0
        if CHANGE_REQUEST in attrs and len(attrs[CHANGE_REQUEST]) == 4:
            flags = struct.unpack("!I", attrs[CHANGE_REQUEST])[0]
        answer_from = self.other(local, flags)
        body = (stun_attr(MAPPED_ADDRESS, stun_address(src)) + stun_attr(SOURCE_ADDRESS, stun_address(answer_from))
                + stun_attr(CHANGED_ADDRESS, stun_address((self.ips[1], self.ports[1]))))
        reply = struct.pack("!HH", BINDING_RESPONSE, len(body)) + tid + body
        self.socks[answer_from].sendto(reply, src)

    def on_relay(self, local, src, data):
        kind = data[1]
        try:
            dest = unpack_addr(data[2:8])
            if kind == FORWARD:
                # dest aim, kind byte, agent-not-IPv4 flag, agent, outer
                flag = data[15]
                if flag:
                    raise ValueError("IPv6 agent on an IPv4 socket")
                agent, outer, end = unpack_addr(data[16:22]), unpack_addr(data[22:28]), 28
            else:
                agent, outer, end = unpack_addr(data[8:14]), unpack_addr(data[14:20]), 20
            if len(data) <= end:
                raise ValueError("no message")
        except (ValueError, IndexError) as e:
            return self.log(f"refuse {src[0]}:{src[1]} malformed: {e}")
        if agent != local:
            return self.log(f"refuse {src[0]}:{src[1]} names another agent {agent[0]}:{agent[1]}")
        if outer != src:
            return self.log(f"refuse {src[0]}:{src[1]} claims outer {outer[0]}:{outer[1]}")
        self.seen[local].add(src)
        if dest not in self.seen[local]:
            return self.log(f"refuse {src[0]}:{src[1]} unknown peer {dest[0]}:{dest[1]}")
        relayed = data[:2] + data[8:]
        self.socks[local].sendto(relayed, dest)
        self.log(f"relay {src[0]}:{src[1]} {dest[0]}:{dest[1]} {len(relayed)}")

    def on_datagram(self, local, data, src):
        if len(data) >= 2 and data[0] in (6, 7) and data[1] in (FORWARD, TURN):
            return self.on_relay(local, src, data)
        parsed = parse_stun(data)
        if parsed:
            self.on_stun(local, src, *parsed)
        elif len(data) == 4 and data[:2] == b"\x04\x05":
            self.seen[local].add(src)  # a keep-alive refreshes the peer
        else:
            self.log(f"refuse {src[0]}:{src[1]} unknown datagram of {len(data)} bytes")

    def on_stream(self, conn, sel):
        """Whole STUN messages out of one TCP stream; anything else ends it."""
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(conn)
            self.streams.pop(conn, None)
            conn.close()
            return
        buf = self.streams[conn] + data
        while len(buf) >= 20:
            n = struct.unpack("!H", buf[2:4])[0]
            if len(buf) < 20 + n:
                break
            message, buf = buf[:20 + n], buf[20 + n:]
            parsed = parse_stun(message)
            if not parsed:
                self.log("refuse tcp %s:%d not a binding request" % conn.getpeername())
                sel.unregister(conn)
                self.streams.pop(conn, None)
                conn.close()
                return
            src, local = conn.getpeername(), conn.getsockname()
            if self.log_bindings:
                self.log("binding tcp %s:%d %s:%d" % (src + local))
            body = (stun_attr(MAPPED_ADDRESS, stun_address(src)) + stun_attr(SOURCE_ADDRESS, stun_address(local))
                    + stun_attr(CHANGED_ADDRESS, stun_address((self.ips[1], self.ports[1]))))
            conn.sendall(struct.pack("!HH", BINDING_RESPONSE, len(body)) + parsed[0] + body)
        self.streams[conn] = buf

    def serve(self):
        sel = selectors.DefaultSelector()
        for local, s in self.socks.items():
            sel.register(s, selectors.EVENT_READ, local)
        if self.tcp:
            sel.register(self.tcp, selectors.EVENT_READ, "listen")
        self.log("ready")
        while True:
            for key, _ in sel.select():
                if key.data == "listen":
                    conn, _ = self.tcp.accept()
                    self.streams[conn] = b""
                    sel.register(conn, selectors.EVENT_READ, "stream")
                    continue
                if key.data == "stream":
                    self.on_stream(key.fileobj, sel)
                    continue
                try:
                    data, src = key.fileobj.recvfrom(2048)
                except OSError:
                    continue
                self.on_datagram(key.data, data, src)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", action="append", required=True)
    ap.add_argument("--port", type=int, default=3478)
    ap.add_argument("--tcp", action="store_true", help="also STUN over TCP on the first address and port")
    ap.add_argument("--log-bindings", action="store_true", help="log every Binding Request answered")
    args = ap.parse_args()
    if len(args.ip) != 2:
        ap.error("two addresses are needed")
    for ip in args.ip:
        ipaddress.IPv4Address(ip)
    Agent(args.ip, args.port, tcp=args.tcp, log_bindings=args.log_bindings).serve()


if __name__ == "__main__":
    main()
