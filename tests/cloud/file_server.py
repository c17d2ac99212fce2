"""HTTP(S) file server on loopback: ranged downloads, uploads, and the error
statuses and misbehaviours a device client must survive.

In a test:
    with FileServer(tls=True) as fs:
        fs.add("/fw.bin", data)                      # plain 200 / 206 with Range
        fs.add("/gone", status=404)                  # any status, empty body
        fs.add("/big", data, chunked=True)           # chunked transfer
        fs.add("/cut", data, cut_after=1000)         # closes after 1000 body bytes
        fs.add("/slow", data, stall_after=10)        # goes silent after 10 body bytes
        fs.add("/paced", data, pace_s=0.05)          # a chunk_size piece every 50 ms
        fs.add("/thin", data, rate_bps=2048)         # a link of 2 KiB/s, in small pieces
        url = fs.url("/fw.bin")                      # http(s)://localhost:<port>/fw.bin
    fs.uploads["/pic.jpg"]                           # bodies received by PUT or POST
    fs.requests                                      # (method, path, headers) of each request

As a program (for tests that drive another process):
    python3 -m cloud.file_server --root DIR [--port 0] [--tls] [--rate BYTES_PER_SECOND]
prints "PORT <n>" once it listens and stops when its standard input closes;
with --dump DIR it then writes each upload's body to DIR/upload-<n> and a line
"<n> <method> <path> <header>: <value>..." per upload to DIR/uploads.txt.

HTTPS uses the build's test certificate for localhost (EK_TEST_CA_DIR).
"""
import argparse
import os
import re
import sys
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler

from cloud.http_service import HttpService
from cloud.proc import LOOPBACK

RANGE_RE = re.compile(r"^bytes=(\d*)-(\d*)$")


@dataclass
class Route:
    data: bytes = b""
    status: int = 200
    content_type: str = "application/octet-stream"
    chunked: bool = False
    chunk_size: int = 1000
    cut_after: int = -1    # close the connection after this many body bytes
    stall_after: int = -1  # stop sending (but keep the connection) after this many body bytes
    pace_s: float = 0.0    # > 0: the body goes in chunk_size pieces this many seconds apart
    rate_bps: int = 0      # > 0: the body goes at this many bytes a second, a twentieth of it at a time
    headers: dict = field(default_factory=dict)
    upload_status: int = 200
    upload_reply: bytes = b"OK"


def parse_range(value, size):
    """(first, last) of a single byte range, or None when it cannot be satisfied.

    A last position beyond the end is clamped to the end, as servers do."""
    m = RANGE_RE.match(value.strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0 or size == 0:
            return None
        return max(0, size - n), size - 1
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if first >= size or last < first:
        return None
    return first, min(last, size - 1)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ekora-file-server"

    def log_message(self, fmt, *args):  # quiet; requests are recorded instead
        pass

    @property
    def fs(self):
        return self.server.service

    def _record(self, body=None):
        self.fs.requests.append((self.command, self.path, dict(self.headers.items())))
        return body

    def _route(self):
        return self.fs.routes.get(self.path.split("?", 1)[0])

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.read(2)
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def _send_body(self, route, body):
        """Writes the body as the route says; False when the connection must end."""
        limit = len(body)
        if route.cut_after >= 0:
            limit = min(limit, route.cut_after)
        if route.stall_after >= 0:
            limit = min(limit, route.stall_after)
        try:
            if route.chunked:
                sent = 0
                while sent < limit:
                    part = body[sent:min(sent + route.chunk_size, limit)]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    sent += len(part)
                if limit == len(body):
                    self.wfile.write(b"0\r\n\r\n")
            elif route.rate_bps > 0:
                piece = max(1, route.rate_bps // 20)
                start = time.monotonic()
                for at in range(0, limit, piece):
                    # On the schedule of the rate since the first byte, whatever each write took.
                    due = start + at / route.rate_bps - time.monotonic()
                    if due > 0 and self.fs.stop_event.wait(due):
                        return False
                    self.wfile.write(body[at:min(at + piece, limit)])
                    self.wfile.flush()
            elif route.pace_s > 0:
                for at in range(0, limit, route.chunk_size):
                    self.wfile.write(body[at:min(at + route.chunk_size, limit)])
                    self.wfile.flush()
                    if self.fs.stop_event.wait(route.pace_s):
                        return False
            else:
                self.wfile.write(body[:limit])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return False
        if limit < len(body):
            if route.stall_after >= 0 and (route.cut_after < 0 or route.stall_after < route.cut_after):
                self.fs.stop_event.wait(30)  # silent until the client gives up or the server stops
            return False
        return True

    def _answer(self, head_only=False):
        route = self._route()
        if route is None:
            route = Route(status=404)
        if route.status != 200:
            self.send_response(route.status)
            for k, v in route.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = route.data
        status, body = 200, data
        extra = {}
        rng = self.headers.get("Range")
        if rng is not None:
            r = parse_range(rng, len(data))
            if r is None:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            first, last = r
            status, body = 206, data[first:last + 1]
            extra["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
        self.send_response(status)
        self.send_header("Content-Type", route.content_type)
        self.send_header("Accept-Ranges", "bytes")
        for k, v in {**extra, **route.headers}.items():
            self.send_header(k, v)
        if route.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head_only:
            return
        if not self._send_body(route, body):
            self.close_connection = True

    def do_GET(self):
        self._record()
        self._answer()

    def do_HEAD(self):
        self._record()
        self._answer(head_only=True)

    def _upload(self):
        body = self._read_body()
        self._record()
        route = self._route() or Route()
        self.fs.uploads[self.path.split("?", 1)[0]] = body
        self.fs.bodies.append((self.command, self.path, dict(self.headers.items()), body))
        self.send_response(route.upload_status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(route.upload_reply)))
        self.end_headers()
        self.wfile.write(route.upload_reply)

    do_PUT = _upload
    do_POST = _upload


class FileServer(HttpService):
    def __init__(self, tls=False, port=0, host=LOOPBACK):
        self.routes = {}
        self.uploads = {}
        self.bodies = []  # (method, path, headers, body) of every upload, in order
        self.requests = []
        super().__init__(_Handler, tls=tls, port=port, host=host)

    def add(self, path, data=b"", **kw):
        self.routes[path] = Route(data=data, **kw)
        return self.url(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="directory whose files are served by name")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--dump", help="directory that receives the uploads when the server stops")
    ap.add_argument("--rate", type=int, default=0, help="bytes a second each body goes at (0: as fast as it can)")
    args = ap.parse_args()
    fs = FileServer(tls=args.tls, port=args.port)
    for name in sorted(os.listdir(args.root)):
        path = os.path.join(args.root, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                fs.add("/" + name, f.read(), rate_bps=args.rate)
    fs.start()
    print("PORT %d" % fs.port, flush=True)
    try:
        sys.stdin.read()
    finally:
        fs.stop()
        if args.dump:
            dump(fs, args.dump)


def dump(fs, folder):
    lines = []
    for n, (method, path, headers, body) in enumerate(fs.bodies):
        with open(os.path.join(folder, "upload-%d" % n), "wb") as f:
            f.write(body)
        heads = "\t".join("%s: %s" % kv for kv in sorted(headers.items()))
        lines.append("%d %s %s\t%s\n" % (n, method, path, heads))
    with open(os.path.join(folder, "uploads.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
