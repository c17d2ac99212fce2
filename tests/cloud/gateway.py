"""Stand-in for the video gateway API (signed JSON POSTs, over HTTP and HTTPS).

Each request is checked as the service checks it: the X-MR-* headers must be there, the
client id must name a known device, the timestamp must be within MAX_SKEW_S of this
clock, and X-MR-Signature is recomputed here: Base64 of HMAC-SHA256, keyed with the device
secret, over

    POST\\n<Host>\\n<path>\\n\\nHmacSha256\\n<timestamp>\\n<nonce>\\n<client id>\\n<request id>\\n<sha256 hex of the body as sent>

Over plain HTTP the body is Base64 of AES-128-CBC (key: the first 16 characters of the
secret, the configured IV, zero padding) and is deciphered before it is parsed. A refused
request gets 401 (signature, client) or 403 (stale timestamp) with no Payload.

Answers are {"RequestId": <the request id>, "Payload": <text>}, the text enciphered the same
way over HTTP. Routes: /v1/ntp, /v1/p2p/report, /v1/message/send, /v1/config/p2p,
/v1/config/dns, and the cloud-recording routes (/v1/cs/*, /v1/nvr/*, /v1/simple/image/upload):
their bodies must hold exactly the keys the service reads, in order and of the right kind, a
report's span must not end before it starts and a terminate must name the session key that was
issued; anything else is refused with 400 and no Payload.

In a test:
    with GatewayServer({"PRODUCT001/cam1": secret}, tls=True, port=18446) as gw:
        ...                  # the device sends
        gw.requests          # [{"path","body","raw","headers","refused","time"}]
        gw.clock_offset_ms   # added to this clock for /v1/ntp
        gw.reply_request_id  # when set, answered instead of the request's id (not on /v1/ntp)
        gw.hold              # threading.Event: when set, replies (not on /v1/ntp) wait for release()
        gw.cs_credentials    # what the credential routes hand out (answer keys); each channel gets
                             # its own storage path and stream name, as the service hands them out
                             # (the path with "<channel>/" appended, the name with "-<channel>"):
        gw.cs_channel(ch)    # what channel ch is handed out
        gw.cs_lifetime       # when set: credentials handed out expire this many seconds after now
        gw.cs_path_per_channel  # False: every channel is handed the same path and stream name
        gw.cs_plans          # {channel: {"Days", "Status", "Type"}}; absent channels are left out of lists
        gw.cs_clients        # {client id: {"cs_credentials": .., "cs_plans": ..}}: that device's own
        gw.cs_override       # {path: payload}: answered instead of the route's own payload
        gw.cs_queue          # {path: [payload, ...]}: the next requests take these first, in order
        gw.cs_fail_status    # the status those get (500 unless set, 503 for an overloaded gateway)
        gw.cs_fail           # {path: count}: the next count requests get 500 without Payload (the
                             # cloud-recording routes before their body check, the P2P routes after it)
        gw.cs_log            # accepted cloud-recording bodies in arrival order, with "path"
        gw.dns_config        # the /v1/config/dns payload (DNS_CONFIG)
        gw.p2p_config        # the "Config" of /v1/config/p2p (P2P_CONFIG)
        gw.p2p_reports       # P2PInfo texts accepted on /v1/p2p/report, in order

Bodies are checked per route as the service reads them: /v1/p2p/report takes exactly "s" (a
text) and "P2PInfo" (1 to 63 characters), /v1/config/p2p exactly "s"; anything else gets 400.
The timestamp is in seconds, or in milliseconds when it has 13 digits (the P2P library's own
report sends those). Over HTTP the plaintext ends in zero padding, or in zeros and a last byte
holding the pad count (1 to 16), which the P2P library's report uses; either is removed.
"""
import base64
import hashlib
import hmac
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from cloud.http_service import HttpService
from cloud.proc import LOOPBACK

IV = b"Hq4VnT7cWb2XrK9e"
MAX_SKEW_S = 300

P2P_CONFIG = {"MTU": 1100, "Protocol": "UDP", "MTUCheckByResend": "off"}
P2P_INFO_MAX = 63
# Where each service module should go: the primary domain must resolve to one of IPList.
DNS_CONFIG = {"DomainList": [
    {"Name": "gateway", "Domain": "localhost", "Backup": "127.0.0.1", "IPList": [{"IP": "127.0.0.1", "ISP": "lo"}]},
    {"Name": "mqtt", "Domain": "%s.127.0.0.1", "Backup": "mqtt-backup.local.test",
     "IPList": [{"IP": "127.0.0.1", "ISP": "lo"}]},
    {"Name": "stun", "Domain": "stun.bad.test", "Backup": "stun-backup.local.test",
     "IPList": [{"IP": "10.0.0.1", "ISP": "far"}]},
    {"Name": "duro", "Domain": "duro.local.test", "Backup": "duro-backup.local.test", "IPList": []},
]}


def string_to_sign(host, path, timestamp, nonce, client_id, request_id, body):
    return "\n".join(["POST", host, path, "", "HmacSha256", timestamp, nonce, client_id, request_id,
                      hashlib.sha256(body).hexdigest()])


def sign(secret, text):
    return base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()).decode()


def encipher(secret, data, iv=IV):
    data = data + b"\0" * (16 - len(data) % 16)
    enc = Cipher(algorithms.AES(secret[:16].encode()), modes.CBC(iv)).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


def decipher(secret, text, iv=IV):
    raw = base64.b64decode(text, validate=True)
    dec = Cipher(algorithms.AES(secret[:16].encode()), modes.CBC(iv)).decryptor()
    return (dec.update(raw) + dec.finalize()).split(b"\0", 1)[0]


def unpad(plain):
    """Zero padding, or zeros closed by the pad count; ValueError for anything else."""
    if not plain or len(plain) % 16:
        raise ValueError("not whole blocks")
    last = plain[-1]
    if last == 0:
        return plain.split(b"\0", 1)[0]
    if last > 16 or plain[-last:-1] != b"\0" * (last - 1):
        raise ValueError("bad padding")
    return plain[:-last]


def decipher_body(secret, text, iv=IV):
    raw = base64.b64decode(text, validate=True)
    dec = Cipher(algorithms.AES(secret[:16].encode()), modes.CBC(iv)).decryptor()
    return unpad(dec.update(raw) + dec.finalize())


def _exact_members(body, names):
    return isinstance(body, dict) and sorted(body) == sorted(names) and all(isinstance(body[n], str) for n in names)


def _p2p_report_ok(body):
    return _exact_members(body, ["s", "P2PInfo"]) and body["s"] != "" and 1 <= len(body["P2PInfo"]) <= P2P_INFO_MAX


def _config_request_ok(body):
    return _exact_members(body, ["s"]) and body["s"] != ""


BODY_CHECKS = {"/v1/p2p/report": _p2p_report_ok, "/v1/config/p2p": _config_request_ok}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, obj):
        data = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_POST(self):
        server = self.server.service
        h = self.headers
        body = self.rfile.read(int(h.get("Content-Length", "0")))
        rid = h.get("X-MR-Request-ID", "")
        client_id = h.get("X-MR-Client-ID", "")
        gw = server.for_client(client_id)
        secret = gw.devices.get(client_id)
        record = {"path": self.path, "headers": dict(h.items()), "raw": body, "body": None, "refused": None,
                  "time": time.monotonic(), "client": client_id}
        gw.requests.append(record)
        if h.get("X-MR-Algorithm") != "HmacSha256" or secret is None:
            record["refused"] = "client"
            return self._send(401, {"RequestId": rid, "Error": "unknown client"})
        text = string_to_sign(h.get("Host", ""), self.path, h.get("X-MR-Timestamp", ""), h.get("X-MR-Nonce", ""),
                              client_id, rid, body)
        if not hmac.compare_digest(sign(secret, text), h.get("X-MR-Signature", "")):
            record["refused"] = "signature"
            return self._send(401, {"RequestId": rid, "Error": "signature"})
        try:
            text_stamp = h.get("X-MR-Timestamp", "")
            stamp = int(text_stamp) / (1000 if len(text_stamp) == 13 else 1)
        except ValueError:
            stamp = 0
        # A device asks for the time before it has one: /v1/ntp is signed but not dated.
        if self.path != "/v1/ntp" and abs(time.time() - stamp) > MAX_SKEW_S:
            record["refused"] = "stale"
            return self._send(403, {"RequestId": rid, "Error": "stale timestamp"})
        try:
            plain = body if gw.tls else decipher_body(secret, body.decode())
            record["plain"] = plain
            record["body"] = json.loads(plain)
        except ValueError:
            record["refused"] = "body"
            return self._send(400, {"RequestId": rid, "Error": "body"})
        route = gw.routes.get(self.path)
        if route is None:
            return self._send(404, {"RequestId": rid, "Error": "no route"})
        if self.path in CS_BODIES:
            if _take_fault(gw, self.path):
                record["refused"] = "fault"
                return self._send(gw.cs_fail_status, {"RequestId": rid, "Error": "injected"})
            why = _cs_check(gw, self.path, record["body"], plain)
            if why:
                record["refused"] = why
                return self._send(400, {"RequestId": rid, "Error": why})
            with gw.lock:
                gw.cs_log.append(dict(record["body"], path=self.path, client=client_id))
        check = BODY_CHECKS.get(self.path)
        if check and not check(record["body"]):
            record["refused"] = "body"
            return self._send(400, {"RequestId": rid, "Error": "body"})
        if check and _take_fault(gw, self.path):
            record["refused"] = "fault"
            return self._send(500, {"RequestId": rid, "Error": "injected"})
        with gw.lock:
            queued = gw.cs_queue.get(self.path) or []
            answer = queued.pop(0) if queued else None
        if answer is None:
            answer = gw.cs_override[self.path] if self.path in gw.cs_override else route(gw, record["body"])
        payload = json.dumps(answer, separators=(",", ":"))
        if not gw.tls:
            payload = encipher(secret, payload.encode())
        # The knobs leave /v1/ntp alone: a device run starts by learning the time.
        timed = self.path == "/v1/ntp"
        while gw.hold.is_set() and not timed and not gw.stop_event.is_set():
            gw.released.wait(0.05)
        self._send(200, {"RequestId": (None if timed else gw.reply_request_id) or rid, "Payload": payload})


def _take_fault(gw, path):
    with gw.lock:
        left = gw.cs_fail.get(path, 0)
        if left:
            gw.cs_fail[path] = left - 1
    return bool(left)


def _ntp(gw, body):
    now_ms = int(time.time() * 1000) + gw.clock_offset_ms
    gw.ntp_served.append(now_ms)
    return {"Time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now_ms / 1000)), "NTP1": now_ms, "NTP2": now_ms}


_INT = int
_STR = str
# Body keys of each cloud-recording route, in order, with their kinds.
CS_BODIES = {
    "/v1/cs/upload": [("s", _STR), ("ChannelID", _INT)],
    "/v1/nvr/upload": [("s", _STR)],
    "/v1/cs/init/upload": [("s", _STR), ("ChannelID", _INT)],
    "/v1/nvr/init/upload": [("s", _STR)],
    "/v1/cs/image/upload": [("s", _STR), ("ChannelID", _INT)],
    "/v1/simple/image/upload": [("s", _STR), ("ChannelID", _INT)],
    "/v1/cs/report": [("s", _STR), ("ChannelID", _INT), ("startTime", _INT), ("endTime", _INT)],
    "/v1/cs/terminate": [("s", _STR), ("ChannelID", _INT), ("sessionKey", _STR), ("startTime", _INT),
                         ("endTime", _INT)],
    "/v1/cs/event/report": [("s", _STR), ("ChannelID", _INT), ("eventId", _STR), ("startTime", _INT),
                            ("endTime", _INT), ("thumbnail", _STR)],
    "/v1/cs/destroy": [("s", _STR)],
    "/v1/cs/status": [("s", _STR), ("ChannelID", _INT)],
    "/v1/nvr/status": [("s", _STR)],
}


def _cs_check(gw, path, body, plain):
    keys = [k for k, _ in json.loads(plain, object_pairs_hook=list)]
    want = CS_BODIES[path]
    if keys != [k for k, _ in want]:
        return "keys"
    for k, kind in want:
        v = body[k]
        if type(v) is not kind:
            return "kind of " + k
    if not all(c in "0123456789abcdef" for c in body["s"]) or not body["s"]:
        return "salt"
    if "ChannelID" in body and not 0 <= body["ChannelID"] <= 3:
        return "channel"
    # An event is reported at its start too, with no end yet (0).
    open_event = path == "/v1/cs/event/report" and body["endTime"] == 0
    if "startTime" in body and (body["startTime"] <= 0 or (body["endTime"] < body["startTime"] and not open_event)):
        return "span"
    if path == "/v1/cs/terminate" and body["sessionKey"] != gw.cs_credentials.get("SessionKey"):
        return "session"
    return None


def _channel_cred(gw, channel, video=True):
    return {k: v for k, v in gw.cs_channel(channel).items() if video or k not in ("SessionKey", "StreamName")}


def _cs_cred(gw, body, video=True):
    return _channel_cred(gw, body["ChannelID"], video)


def _cs_list(gw, body, video=True):
    return {"Data": [dict(_channel_cred(gw, ch, video), ChannelID=ch) for ch in sorted(gw.cs_plans)]}


def _cs_status(gw, body):
    plan = gw.cs_plans.get(body["ChannelID"])
    return dict(plan) if plan else {}


def _nvr_status(gw, body):
    return {"Data": [dict(p, ChannelID=ch) for ch, p in sorted(gw.cs_plans.items())]}


DEFAULT_CS_CREDENTIALS = {
    "StorageBucket": "records-1250000000", "StorageRegion": "local", "StoragePath": "/1250000000/dev-0001/",
    "SecretId": "AKIDdevice0001", "SecretKey": "s3cr3t+Key/of=the-device", "Token": "Tok+en/0=" + "x" * 40,
    "ExpiredTime": 0, "SessionKey": "session-0001", "StreamName": "stream-0001",
}


def _p2p_report(gw, body):
    gw.p2p_reports.append(body["P2PInfo"])
    return {"Code": 0}


class GatewayServer(HttpService):
    def __init__(self, devices, tls=False, port=0, host=LOOPBACK):
        super().__init__(_Handler, tls=tls, port=port, host=host)
        self.devices = dict(devices)
        self.requests = []
        self.ntp_served = []
        self.clock_offset_ms = 0
        self.reply_request_id = None
        self.dns_config = DNS_CONFIG
        self.p2p_config = dict(P2P_CONFIG)
        self.p2p_reports = []
        self.hold = threading.Event()
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.cs_credentials = dict(DEFAULT_CS_CREDENTIALS, ExpiredTime=int(time.time()) + 3600)
        self.cs_plans = {0: {"Days": 7, "Status": 1, "Type": 1}}
        self.cs_clients = {}
        self.cs_lifetime = None
        self.cs_path_per_channel = True
        self.cs_override = {}
        self.cs_queue = {}
        self.cs_fail = {}
        self.cs_fail_status = 500
        self.cs_log = []
        self.routes = {
            "/v1/ntp": _ntp,
            "/v1/p2p/report": _p2p_report,
            "/v1/message/send": lambda gw, body: {"Code": 0},
            "/v1/config/p2p": lambda gw, body: {"Config": gw.p2p_config},
            "/v1/config/dns": lambda gw, body: gw.dns_config,
            "/v1/cs/upload": _cs_cred,
            "/v1/nvr/upload": _cs_list,
            "/v1/cs/init/upload": lambda gw, body: _cs_cred(gw, body, False),
            "/v1/nvr/init/upload": lambda gw, body: _cs_list(gw, body, False),
            "/v1/cs/image/upload": lambda gw, body: _cs_cred(gw, body, False),
            "/v1/simple/image/upload": lambda gw, body: _cs_cred(gw, body, False),
            "/v1/cs/report": lambda gw, body: {"Code": 0},
            "/v1/cs/terminate": lambda gw, body: {"Code": 0},
            "/v1/cs/event/report": lambda gw, body: {"Code": 0},
            "/v1/cs/destroy": lambda gw, body: {"Code": 0},
            "/v1/cs/status": _cs_status,
            "/v1/nvr/status": _nvr_status,
        }

    def release(self):
        self.hold.clear()
        self.released.set()

    def cs_channel(self, channel):
        """The credentials channel `channel` is handed out: two channels recording at once never
        write to the same object names (segments are named by their times alone)."""
        c = dict(self.cs_credentials)
        if self.cs_lifetime is not None:
            c["ExpiredTime"] = int(time.time()) + self.cs_lifetime
        if self.cs_path_per_channel:
            c["StoragePath"] = "%s%d/" % (c["StoragePath"], channel)
            c["StreamName"] = "%s-%d" % (c["StreamName"], channel)
        return c

    def for_client(self, client_id):
        """The gateway as the device client_id sees it: its own credentials and plans when set."""
        own = self.cs_clients.get(client_id)
        return _ClientView(self, own) if own else self


class _ClientView:
    """One device's credentials and plans over the shared gateway."""

    def __init__(self, gw, own):
        self._gw, self._own = gw, own

    def __getattr__(self, name):
        return self._own[name] if name in self._own else getattr(self._gw, name)

    def cs_channel(self, channel):
        return GatewayServer.cs_channel(self, channel)
