"""Stand-in for the dynamic-registration endpoint (POST /device/register over HTTPS).

It checks each request on its own terms: the product must be known, the
timestamp recent, and the signature is recomputed here from the product secret
(Base64 of the lower-case hexadecimal HMAC-SHA1 of
"deviceName=..&nonce=..&productId=..&timestamp=.."). It answers with the issued
device secret in {"encryptionType":2,"psk":...}, enciphered with AES-128-CBC
(key: the first 16 characters of the product secret, the fixed IV, zero padding)
and Base64-encoded into "payload".

In a test:
    with DynRegServer({"PRODUCT001": product_secret}, port=18444) as reg:
        ...                       # the device registers
        reg.issued[("PRODUCT001", "cam1")]   # the secret handed out
        reg.requests             # the request bodies as parsed JSON

Device names choose misbehaviours: "refused..." (code 1021), "type1..."
(encryptionType 1), "nopsk..." (no psk), "longpsk..." (a 65-character psk),
"bigreply..." (a reply over 255 bytes), "nocode..." (no "code"), "badpayload..."
(a payload that is not Base64), "chunked<N>..." (a reply of exactly N bytes, sent
in two chunks).
"""
import base64
import hashlib
import hmac
import json
import re
import secrets
import time
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from cloud.http_service import HttpService
from cloud.proc import LOOPBACK

IV = b"Hq4VnT7cWb2XrK9e"
MAX_SKEW_S = 300
PATH = "/device/register"

CODE_BAD_REQUEST = 1001
CODE_UNKNOWN_PRODUCT = 1002
CODE_STALE = 1003
CODE_SIGNATURE = 1004
CODE_REFUSED = 1021


def signature(product_secret, device_name, nonce, product_id, timestamp):
    source = "deviceName=%s&nonce=%d&productId=%s&timestamp=%d" % (device_name, nonce, product_id, timestamp)
    hexdigest = hmac.new(product_secret.encode(), source.encode(), hashlib.sha1).hexdigest()
    return base64.b64encode(hexdigest.encode()).decode()


def encipher(product_secret, document):
    """AES-128-CBC with zero padding (16 - len % 16 zero bytes), as the device's helpers do."""
    data = document.encode()
    data += b"\0" * (16 - len(data) % 16)
    enc = Cipher(algorithms.AES(product_secret[:16].encode()), modes.CBC(IV)).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


def decipher(product_secret, payload):
    dec = Cipher(algorithms.AES(product_secret[:16].encode()), modes.CBC(IV)).decryptor()
    return (dec.update(base64.b64decode(payload)) + dec.finalize()).rstrip(b"\0").decode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, obj, status=200, chunked_len=None):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if chunked_len is None:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        obj["message"] += "m" * (chunked_len - len(body))
        body = json.dumps(obj, separators=(",", ":")).encode()
        assert len(body) == chunked_len
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        half = len(body) // 2
        for part in (body[:half], body[half:], b""):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))

    def do_POST(self):
        reg = self.server.service
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != PATH:
            return self._reply({"code": CODE_BAD_REQUEST, "message": "no such path"}, 404)
        try:
            req = json.loads(raw)
            name, pid = req["deviceName"], req["productId"]
            nonce, ts, sig = req["nonce"], req["timestamp"], req["signature"]
            assert isinstance(name, str) and isinstance(pid, str) and isinstance(sig, str)
            assert isinstance(nonce, int) and isinstance(ts, int) and nonce > 0
        except (ValueError, KeyError, AssertionError):
            return self._reply({"code": CODE_BAD_REQUEST, "message": "bad request"})
        reg.requests.append(req)
        secret = reg.products.get(pid)
        if secret is None:
            return self._reply({"code": CODE_UNKNOWN_PRODUCT, "message": "unknown product"})
        if abs(time.time() - ts) > MAX_SKEW_S:
            return self._reply({"code": CODE_STALE, "message": "timestamp"})
        if not hmac.compare_digest(sig, signature(secret, name, nonce, pid, ts)):
            return self._reply({"code": CODE_SIGNATURE, "message": "signature"})
        if name.startswith("refused"):
            return self._reply({"code": CODE_REFUSED, "message": "refused"})
        if name.startswith("nocode"):
            return self._reply({"payload": ""})
        if name.startswith("badpayload"):
            return self._reply({"code": 0, "payload": "!!not base64!!"})

        psk = secrets.token_urlsafe(24)[:24] if not name.startswith("longpsk") else "p" * 65
        doc = {"encryptionType": 1 if name.startswith("type1") else 2}
        if not name.startswith("nopsk"):
            doc["psk"] = psk
        reg.issued[(pid, name)] = psk
        answer = {"code": 0, "message": "", "payload": encipher(secret, json.dumps(doc, separators=(",", ":")))}
        if name.startswith("bigreply"):
            answer["message"] = "m" * 200
        chunked = re.match(r"chunked(\d+)", name)
        self._reply(answer, chunked_len=int(chunked.group(1)) if chunked else None)


class DynRegServer(HttpService):
    def __init__(self, products, port=0, host=LOOPBACK, tls=True):
        self.products = dict(products)
        self.issued = {}
        self.requests = []
        super().__init__(_Handler, tls=tls, port=port, host=host)
