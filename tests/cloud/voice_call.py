"""Stand-in for the messenger's voice-call device API: registration, login and call.

It checks every request on its own terms (the login signature is recomputed from the key it
issued, the call's token and query are checked) and answers as the service does. Run as
    python3 -m cloud.voice_call --port 0 [--cert server.pem --key server.key] [--record FILE]
it prints "PORT <n>" once it listens and stops when its standard input closes.

Registration tickets choose the answer: "key31"/"key33" (a key of that length), "denied"
(errcode 40003), "big" (a reply padded past 2 KiB), "chunked" (a chunked reply), "enc-object"
(an "encrypt_type" that is an object, not a string); any other
ticket gets a fresh 32-character key. A model id starting with "skew-always" is always
answered with the clock-skew code. An openid "busy-user" gets errcode 40013.
"""
import argparse
import base64
import hashlib
import hmac
import json
import re
import secrets
import ssl
import string
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

from cloud.proc import LOOPBACK

CLOCK_SKEW = 9800019
MAX_SKEW_S = 300
TOKEN_LIFETIME_S = 7200
KEY_ALPHABET = string.ascii_letters + string.digits
PLATFORM_INFO = re.compile(r"mac:[0-9a-f]{12};devauth:file;mem:\d+;disksize:\d+;benchmark:0;emmc:none")

# Service error codes the stand-in uses.
E_BAD_REQUEST = 40000
E_DENIED = 40003
E_QUERY = 40004
E_ROOM = 40005
E_CTX = 40006
E_BUSY = 40013
E_UNKNOWN_DEVICE = 40100
E_SIGNATURE = 40101
E_TOKEN = 40102


def signature(key, model_id, sn, key_version, nonce, timestamp):
    text = "".join(sorted([model_id, sn, str(key_version), nonce, str(timestamp)])).encode()
    return base64.b64encode(hmac.new(key.encode(), text, hashlib.sha256).digest()).decode()


class BadRequest(Exception):
    def __init__(self, errcode, why):
        super().__init__(why)
        self.errcode = errcode


def need(cond, errcode, why):
    if not cond:
        raise BadRequest(errcode, why)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class VoiceCallService:
    def __init__(self, record=None):
        self.lock = threading.Lock()
        self.devices = {}  # (model_id, sn) -> {"key", "version"}
        self.tokens = {}  # token -> ((model_id, sn), expiry)
        self.record = record

    def add_device(self, model_id, sn, key, version=1):
        with self.lock:
            self.devices[(model_id, sn)] = {"key": key, "version": version}

    def check_ctx(self, body):
        ctx = body.get("ctx")
        need(isinstance(ctx, dict) and list(ctx) == ["client_version", "platform", "sdk_type", "platform_info"],
             E_CTX, "ctx members")
        need(ctx["client_version"] == 3 and ctx["sdk_type"] == 2 and isinstance(ctx["platform"], str), E_CTX, "ctx")
        need(isinstance(ctx["platform_info"], str) and PLATFORM_INFO.fullmatch(ctx["platform_info"]),
             E_CTX, "platform_info")

    def register(self, body):
        need(list(body) == ["model_id", "sn", "sn_ticket", "ctx"], E_BAD_REQUEST, "members")
        self.check_ctx(body)
        ticket = body["sn_ticket"]
        if ticket == "denied":
            return {"errcode": E_DENIED, "errmsg": "ticket refused"}, {}
        length = {"key31": 31, "key33": 33}.get(ticket, 32)
        key = "".join(secrets.choice(KEY_ALPHABET) for _ in range(length))
        self.add_device(body["model_id"], body["sn"], key)
        reply = {"errcode": 0, "device_key": key, "key_version": 1, "encrypt_type": "rc4-mac"}
        if ticket == "big":
            reply["padding"] = "x" * 2048
        if ticket == "enc-object":
            reply["encrypt_type"] = {"alg": "rc4"}
        return reply, {"chunked": ticket == "chunked"}

    def login(self, body):
        need(list(body) == ["model_id", "sn", "nonce_str", "signature", "timestamp", "key_version", "ctx"],
             E_BAD_REQUEST, "members")
        self.check_ctx(body)
        model_id, sn, nonce, ts = body["model_id"], body["sn"], body["nonce_str"], body["timestamp"]
        need(isinstance(nonce, str) and re.fullmatch(r"[0-9]{16}", nonce), E_BAD_REQUEST, "nonce")
        need(is_int(ts) and is_int(body["key_version"]), E_BAD_REQUEST, "numbers")
        now = int(time.time())
        if model_id.startswith("skew-always") or abs(ts - now) > MAX_SKEW_S:
            return {"errcode": CLOCK_SKEW, "errmsg": "timestamp out of range", "svr_timestamp": now}, {}
        with self.lock:
            device = self.devices.get((model_id, sn))
        need(device is not None and device["version"] == body["key_version"], E_UNKNOWN_DEVICE, "device")
        expected = signature(device["key"], model_id, sn, body["key_version"], nonce, ts)
        need(isinstance(body["signature"], str) and hmac.compare_digest(expected, body["signature"]),
             E_SIGNATURE, "signature")
        token = secrets.token_hex(24)
        with self.lock:
            self.tokens[token] = ((model_id, sn), now + TOKEN_LIFETIME_S)
        return {"errcode": 0, "device_token": token, "expires_in": TOKEN_LIFETIME_S}, {}

    def call(self, body):
        need(list(body) == ["room_type", "device_token", "version_type", "openid", "listener_camera_status",
                            "caller_camera_status", "payload", "query", "ctx"], E_BAD_REQUEST, "members")
        self.check_ctx(body)
        with self.lock:
            entry = self.tokens.get(body["device_token"])
        need(entry is not None and entry[1] > time.time(), E_TOKEN, "token")
        need(body["room_type"] in ("voice", "video"), E_ROOM, "room_type")
        need(all(is_int(body[k]) for k in ("version_type", "listener_camera_status", "caller_camera_status")),
             E_BAD_REQUEST, "numbers")
        query = dict(parse_qsl(body["query"], keep_blank_values=True))
        need(query.get("businessType") == "1" and query.get("roomType") == body["room_type"]
             and query.get("listenerId") == body["openid"]
             and query.get("listenerCamera") == str(body["listener_camera_status"])
             and query.get("callerCamera") == str(body["caller_camera_status"]) and "callerId" in query,
             E_QUERY, "query")
        if body["openid"] == "busy-user":
            return {"errcode": E_BUSY, "errmsg": "listener busy"}, {}
        return {"errcode": 0, "server_token": secrets.token_hex(16)}, {}

    def handle(self, path, raw):
        routes = {"/device/key/get": self.register, "/device/login": self.login, "/device/call": self.call}
        body = None
        try:
            need(path in routes, E_BAD_REQUEST, "path")
            body = json.loads(raw)
            need(isinstance(body, dict), E_BAD_REQUEST, "object")
            reply, how = routes[path](body)
        except (ValueError, KeyError, TypeError) as e:
            reply, how = {"errcode": E_BAD_REQUEST, "errmsg": str(e)}, {}
        except BadRequest as e:
            reply, how = {"errcode": e.errcode, "errmsg": str(e)}, {}
        if self.record:
            entry = {"path": path, "body": body, "errcode": reply["errcode"], "reply": reply}
            if path == "/device/call" and isinstance(body, dict) and isinstance(body.get("query"), str):
                entry["query"] = parse_qsl(body["query"], keep_blank_values=True)
            with self.lock, open(self.record, "a") as f:
                f.write(json.dumps(entry) + "\n")
        return json.dumps(reply, separators=(",", ":")).encode(), how


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            reply, how = service.handle(self.path, raw)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            if how.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(reply), 7):
                    part = reply[i:i + 7]
                    self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
            self.close_connection = True

    return Handler


def serve(host, port, cert=None, key=None, record=None, devices=()):
    """Starts the server in a thread; returns (server, service)."""
    service = VoiceCallService(record)
    for model_id, sn, dev_key in devices:
        service.add_device(model_id, sn, dev_key)
    server = ThreadingHTTPServer((host, port), make_handler(service))
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, service


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=LOOPBACK)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--record")
    ap.add_argument("--device", action="append", default=[], help="model_id:sn:key, known without registration")
    ap.add_argument("--lifetime", type=float, default=300.0, help="stop after this many seconds in any case")
    args = ap.parse_args()
    devices = [tuple(d.split(":", 2)) for d in args.device]
    server, _ = serve(args.host, args.port, args.cert, args.key, args.record, devices)
    print(f"PORT {server.server_address[1]}", flush=True)
    # Stop when the parent closes our input (or dies), or at the end of the lifetime.
    stdin_closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stdin_closed.set()), daemon=True).start()
    stdin_closed.wait(args.lifetime)
    server.shutdown()


if __name__ == "__main__":
    main()
