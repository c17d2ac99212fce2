"""Object storage of the recordings, on loopback over HTTPS.

Checks each request as the service does and refuses with 403 what it would
refuse: an unknown key id, a security token that is not the one issued with
the key, a signing time outside its window, a header or URL parameter named
in the signature but missing, or a signature that does not match the one
recomputed here (HMAC-SHA1 over the request text). Takes whole and chunked
PUT, server-side copy with replaced metadata, DELETE and multipart uploads,
and keeps every object (bytes and metadata) for the test to inspect.

    with ObjectStorage() as store:
        params = store.credentials()         # url, obj_key, secret_id, secret_key, token
        ...                                  # the device uploads
        store.objects["/path/name"].data     # what arrived
        store.write_object("/path/name", tmp_path / "seg.ts")   # for ffprobe

Faults, each for the next `times` matching requests:
    store.fault("close_mid_chunk", after=5000)   # drops the connection inside a chunked body
    store.fault("end_500")                       # reads a chunked body to its end, answers 500
    store.fault("delay", seconds=3.5)            # answers late (the stop of the store cuts the wait)
    store.fault("status", status=403)            # refuses any request with this status
    store.fault("copy_fail")                     # a copy answers 500
    store.fault(..., path="cache_")              # only requests whose path holds this text
"""
import hashlib
import hmac
import itertools
import socket
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote

from cloud.http_service import HttpService
from cloud.proc import LOOPBACK

SIGN_SKEW = 60  # seconds a signing time may lie ahead of the store's clock
KEEP = "-._~"


def encode(value):
    out = []
    for b in value.encode():
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in KEEP):
            out.append(c)
        elif c == " ":
            out.append("%20")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def signature(secret_key, method, path, params, headers, key_time):
    """params, headers: (lowercased name, value) pairs in signing order."""
    sign_key = hmac.new(secret_key.encode(), key_time.encode(), hashlib.sha1).hexdigest()
    text = "&".join("%s=%s" % (k, encode(v)) for k, v in params)
    htext = "&".join("%s=%s" % (k, encode(v)) for k, v in headers)
    http_string = "%s\n%s\n%s\n%s\n" % (method.lower(), path, text, htext)
    to_sign = "sha1\n%s\n%s\n" % (key_time, hashlib.sha1(http_string.encode()).hexdigest())
    return hmac.new(sign_key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()


@dataclass
class StoredObject:
    data: bytes
    content_type: str = ""
    meta: dict = field(default_factory=dict)


@dataclass
class Fault:
    kind: str
    times: int = 1
    after: int = 0
    seconds: float = 0.0
    status: int = 403
    path: str = ""


class _Refused(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status, self.code = status, code


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ekora-object-storage"

    def log_message(self, fmt, *args):
        pass

    @property
    def store(self):
        return self.server.service

    # ---- request pieces ----

    def _query(self):
        path, _, q = self.path.partition("?")
        pairs = []
        for item in q.split("&") if q else []:
            k, _, v = item.partition("=")
            pairs.append((unquote(k).lower(), unquote(v)))
        return path, dict(pairs), q

    def _header(self, name):
        return self.headers.get(name)

    def _check_signature(self, path, query):
        auth = self._header("Authorization") or ""
        fields = dict(item.partition("=")[::2] for item in auth.split("&"))
        need = ["n-sign-algorithm", "n-ak", "n-sign-time", "n-key-time", "n-header-list", "n-url-param-list",
                "n-signature"]
        if any(k not in fields for k in need) or fields["n-sign-algorithm"] != "sha1":
            raise _Refused(403, "AccessDenied")
        cred = self.store.keys.get(fields["n-ak"])
        if cred is None:
            raise _Refused(403, "InvalidAccessKeyId")
        secret_key, token = cred
        if self._header("x-duro-security-token") != token:
            raise _Refused(403, "InvalidToken")
        try:
            start, end = (int(x) for x in fields["n-sign-time"].split(";"))
            kstart, kend = (int(x) for x in fields["n-key-time"].split(";"))
        except ValueError:
            raise _Refused(403, "AccessDenied")
        now = self.store.now()
        if not (start - SIGN_SKEW <= now <= end) or not (kstart <= start and end <= kend):
            raise _Refused(403, "RequestTimeTooSkewed")
        hlist = [h for h in fields["n-header-list"].split(";") if h]
        plist = [p for p in fields["n-url-param-list"].split(";") if p]
        if "host" not in hlist or "x-duro-security-token" not in hlist:
            raise _Refused(403, "AccessDenied")
        headers = []
        for name in sorted(hlist):
            value = self._header(name)
            if value is None:
                raise _Refused(403, "AccessDenied")
            headers.append((name, value))
        params = []
        for name in sorted(plist):
            if name not in query:
                raise _Refused(403, "AccessDenied")
            params.append((name, query[name]))
        want = signature(secret_key, self.command, path, params, headers, fields["n-key-time"])
        if not hmac.compare_digest(want, fields["n-signature"]):
            raise _Refused(403, "SignatureDoesNotMatch")

    def _read_body(self, fault):
        """The request body; None when the connection was dropped on purpose."""
        if (self._header("Transfer-Encoding") or "").lower() == "chunked":
            body = bytearray()
            while True:
                line = self.rfile.readline(1024)
                if not line.endswith(b"\r\n"):
                    raise _Refused(400, "IncompleteBody")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    if self.rfile.readline(1024) != b"\r\n":
                        raise _Refused(400, "IncompleteBody")
                    return bytes(body)
                if fault and fault.kind == "close_mid_chunk" and len(body) + size > fault.after:
                    self.rfile.read(max(0, fault.after - len(body)) + size // 2)
                    self._drop()
                    return None
                data = self.rfile.read(size)
                if len(data) != size or self.rfile.read(2) != b"\r\n":
                    raise _Refused(400, "IncompleteBody")
                body += data
        length = int(self._header("Content-Length") or "0")
        data = self.rfile.read(length)
        if len(data) != length:
            raise _Refused(400, "IncompleteBody")
        return data

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body:
            self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # ---- dispatch ----

    def _handle(self):
        path, query, raw_query = self._query()
        fault = self.store.take_fault(self.command, raw_query, self._header("x-duro-copy-source"), path)
        self.store.record(self, path)
        try:
            body = None
            if self.command in ("PUT", "POST"):
                body = self._read_body(fault)
                if body is None:
                    return
            self._check_signature(path, query)
            if fault and fault.kind == "delay":
                self.store.stop_event.wait(fault.seconds)
            if fault and fault.kind == "status":
                raise _Refused(fault.status, "Refused")
            if fault and fault.kind == "end_500":
                raise _Refused(500, "InternalError")
            self._operate(path, query, body, fault)
        except _Refused as r:
            self._reply(r.status, b"<Error><Code>%s</Code></Error>" % r.code.encode())
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _operate(self, path, query, body, fault):
        store = self.store
        if self.command == "DELETE":
            with store.lock:
                store.objects.pop(path, None)
            self._reply(204)
            return
        if self.command == "POST" and "uploads" in query:
            upload_id = store.new_upload(path)
            doc = ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>"
                   "</InitiateMultipartUploadResult>" % (store.bucket, path.lstrip("/"), upload_id))
            self._reply(200, doc.encode())
            return
        if self.command == "POST" and "uploadid" in query:
            self._complete(path, query["uploadid"], body)
            return
        if self.command == "PUT" and "partnumber" in query:
            with store.lock:
                parts = store.uploads.get(query.get("uploadid"))
                if parts is None or parts["path"] != path:
                    raise _Refused(404, "NoSuchUpload")
                etag = hashlib.md5(body).hexdigest().upper()  # capitals: the ETag must come back as it is
                parts["parts"][int(query["partnumber"])] = (etag, body)
            self._reply(200, headers={"ETag": '"%s"' % etag})
            return
        if self.command != "PUT":
            raise _Refused(405, "MethodNotAllowed")
        source = self._header("x-duro-copy-source")
        if source is not None:
            if fault and fault.kind == "copy_fail":
                raise _Refused(500, "InternalError")
            host = self._header("Host") or ""
            if not source.startswith(host + "/"):
                raise _Refused(400, "InvalidCopySource")
            with store.lock:
                src = store.objects.get(source[len(host):])
                if src is None:
                    raise _Refused(404, "NoSuchKey")
                meta = dict(src.meta)
                if self._header("x-duro-metadata-directive") == "Replaced":
                    meta = {k.lower(): v for k, v in self.headers.items() if k.lower().startswith("x-duro-meta-")}
                store.objects[path] = StoredObject(src.data, self._header("Content-Type") or "", meta)
            self._reply(200, b"<CopyObjectResult><ETag>&quot;%s&quot;</ETag></CopyObjectResult>"
                        % hashlib.md5(src.data).hexdigest().encode())
            return
        with store.lock:
            store.objects[path] = StoredObject(body, self._header("Content-Type") or "")
        self._reply(200, headers={"ETag": '"%s"' % hashlib.md5(body).hexdigest()})

    def _complete(self, path, upload_id, body):
        store = self.store
        try:
            doc = ET.fromstring(body)
        except ET.ParseError:
            raise _Refused(400, "MalformedXML")
        with store.lock:
            parts = store.uploads.get(upload_id)
            if parts is None or parts["path"] != path:
                raise _Refused(404, "NoSuchUpload")
            data = bytearray()
            for n, part in enumerate(doc.findall("Part"), start=1):
                number, etag = int(part.findtext("PartNumber")), part.findtext("ETag")
                if number != n or parts["parts"].get(n, (None,))[0] != etag:
                    raise _Refused(400, "InvalidPart")
                data += parts["parts"][n][1]
            if len(doc.findall("Part")) != len(parts["parts"]):
                raise _Refused(400, "InvalidPart")
            store.objects[path] = StoredObject(bytes(data), "")
            del store.uploads[upload_id]
        self._reply(200, b"<CompleteMultipartUploadResult></CompleteMultipartUploadResult>")

    do_PUT = do_POST = do_DELETE = _handle


class ObjectStorage(HttpService):
    def __init__(self, tls=True, host=LOOPBACK, bucket="records-1250000000", port=0):
        self.bucket = bucket
        self.keys = {}
        self.objects = {}
        self.uploads = {}
        self.requests = []  # (connection, method, path, headers)
        self.faults = []
        self.clock_offset = 0
        self.lock = threading.Lock()
        self._ids = itertools.count(1)
        super().__init__(_Handler, tls=tls, host=host, port=port)

    def now(self):
        return int(time.time()) + self.clock_offset

    def credentials(self, secret_id="AKIDdevice0001", secret_key="s3cr3t+Key/of=the-device", token=None,
                    obj_key="/1250000000/dev-0001/"):
        """Issues a key and its token; returns the device's request parameters."""
        if token is None:
            token = "Tok+en/%d=" % len(self.keys) + "x" * 40
        self.keys[secret_id] = (secret_key, token)
        return {"url": self.url(""), "obj_key": obj_key, "secret_id": secret_id, "secret_key": secret_key,
                "token": token}

    def fault(self, kind, times=1, **kw):
        with self.lock:
            self.faults.append(Fault(kind, times, **kw))

    def take_fault(self, method, query, copy_source, path=""):
        applies = {
            "close_mid_chunk": lambda: method == "PUT",
            "end_500": lambda: method == "PUT" and copy_source is None,
            "copy_fail": lambda: copy_source is not None,
        }
        with self.lock:
            for f in self.faults:
                if f.times > 0 and f.path in path and applies.get(f.kind, lambda: True)():
                    f.times -= 1
                    return f
        return None

    def record(self, handler, path):
        with self.lock:
            self.requests.append((handler.client_address[1], handler.command, path, dict(handler.headers.items())))

    def new_upload(self, path):
        upload_id = "Up+Load/%04d_Id" % next(self._ids)  # characters the device must encode in its query
        with self.lock:
            self.uploads[upload_id] = {"path": path, "parts": {}}
        return upload_id

    def write_object(self, key, dest):
        with open(dest, "wb") as f:
            f.write(self.objects[key].data)
        return dest

