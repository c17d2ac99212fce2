"""HTTP service on loopback that accepts a request only when its Authorization
header is right for one of three schemes: the MAC token (the MAC recomputed
from the request and the shared key; a sequence number is accepted once),
Basic with the configured user and password, or the configured bearer token.

As a program:
    python3 -m cloud.mac_auth --kid K --key SECRET --user U --password P --token T
prints "PORT <n>" once it listens and stops when its standard input closes.
Answers 200 with the scheme's name, or 401 with the reason.
"""
import argparse
import base64
import hashlib
import hmac
import ipaddress
import sys
from http.server import BaseHTTPRequestHandler

from cloud.http_service import HttpService


def normalised(method, target, ts, host, package):
    """The request text the MAC covers: an IPv4 host means the real host is the first path segment."""
    path, _, query = target.partition("?")
    try:
        ipaddress.IPv4Address(host.split(":")[0])
        rest = path[1:]
        host, slash, tail = rest.partition("/")
        path = slash + tail if slash else "/"
    except ValueError:
        pass
    text = "%s %s%s HTTP/1.1\n%s\n%s\n" % (method, path, "?" + query if query else "", ts, host)
    if package is not None:
        text += package + "\n"
    return text


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _check(self):
        svc = self.server.service
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:], validate=True).decode().partition(":")
            except Exception:
                return None, "bad basic encoding"
            ok = hmac.compare_digest(user, svc.user) and hmac.compare_digest(password, svc.password)
            return ("basic", None) if ok else (None, "wrong user or password")
        if auth.startswith("Bearer "):
            return ("bearer", None) if hmac.compare_digest(auth[7:], svc.token) else (None, "wrong token")
        if auth.startswith("MAC "):
            fields = dict(p.split("=", 1) for p in auth[4:].split(" ") if "=" in p)
            for name in ("kid", "ts", "seq-nr", "mac"):
                if name not in fields:
                    return None, "missing " + name
            if fields["kid"] != svc.kid:
                return None, "unknown kid"
            package = self.headers.get("X-Package")
            if (package is None) != ("h" not in fields):
                return None, "h does not match the signed headers"
            if package is not None and fields["h"] != "host:x-package":
                return None, "wrong h"
            text = normalised(self.command, self.path, fields["ts"], self.headers.get("Host", ""), package)
            want = base64.b64encode(hmac.new(svc.key.encode(), text.encode(), hashlib.sha256).digest()).decode()
            if not hmac.compare_digest(want, fields["mac"]):
                return None, "mac mismatch"
            if fields["seq-nr"] in svc.seen:
                return None, "replayed sequence number"
            svc.seen.add(fields["seq-nr"])
            return "mac", None
        return None, "no authorization"

    def _answer(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length:
            self.rfile.read(length)
        scheme, reason = self._check()
        body = (scheme or reason).encode()
        self.send_response(200 if scheme else 401)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = _answer
    do_POST = _answer
    do_PUT = _answer


class MacAuthService(HttpService):
    def __init__(self, kid, key, user, password, token, port=0):
        self.kid, self.key, self.user, self.password, self.token = kid, key, user, password, token
        self.seen = set()
        super().__init__(_Handler, port=port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("kid", "key", "user", "password", "token"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    svc = MacAuthService(a.kid, a.key, a.user, a.password, a.token, port=a.port)
    svc.start()
    print("PORT %d" % svc.port, flush=True)
    try:
        sys.stdin.read()
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
