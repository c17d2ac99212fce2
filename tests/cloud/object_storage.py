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
    store.fault("status", status=403)            # refuses any request with this status (a 3xx
                                                 # names another place in Location), storing nothing
    store.fault("endless")                       # answers 200 without length and streams a body
                                                 # until the client goes, storing nothing
    store.fault("copy_fail")                     # a copy answers 500
    store.fault("copy_empty")                    # a copy answers 200 with an empty body, storing nothing
    store.fault("copy_error_doc")                # a copy answers 200 with an error document (the
                                                 # failure found while it ran), storing nothing
    store.fault("continue")                      # an interim "100 Continue" (as a proxy sends it)
                                                 # before the answer, which is the usual one
    store.fault(..., method="PUT")               # only requests of this method
    store.fault(..., copy=True)                  # only copies (False: only what is not a copy)
    store.fault(..., path="cache_")              # only requests whose path holds this text

With store_dir, every object stored is also written there (see StoredFiles) and every request
logged, so that a test can read them while the store runs in a process of its own:
    python3 -m cloud.object_storage --host 127.0.0.2 --port 443 --dir D --key ID:KEY:TOKEN \
        [--fault '{"kind": "status", "status": 301}']...
prints "ready" once it listens and runs until SIGTERM; a test freezes it with SIGSTOP (see
StorageProcess).
"""
import argparse
import hashlib
import hmac
import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import quote, unquote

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
    method: str = ""
    copy: bool = None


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

    def _reply(self, status, body=b"", headers=None, stored=True):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body:
            self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.store.log_answer(self, status, stored=stored)

    # ---- dispatch ----

    def _endless(self):
        """200 without length, then body bytes for as long as the client reads them."""
        self.send_response(200)
        self.end_headers()
        self.close_connection = True
        self.store.log_answer(self, 200, endless=True)
        deadline = time.monotonic() + 120
        try:
            while not self.store.stop_event.is_set() and time.monotonic() < deadline:
                self.wfile.write(b"<x/>" * 256)
                self.wfile.flush()
                self.store.stop_event.wait(0.05)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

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
            if fault and fault.kind == "endless":
                self._endless()
                return
            if fault and fault.kind == "end_500":
                raise _Refused(500, "InternalError")
            if fault and fault.kind == "continue":
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            self._operate(path, query, body, fault)
        except _Refused as r:
            moved = {"Location": "https://elsewhere.example" + self.path} if 300 <= r.status < 400 else None
            self._reply(r.status, b"<Error><Code>%s</Code></Error>" % r.code.encode(), moved)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _operate(self, path, query, body, fault):
        store = self.store
        if self.command == "DELETE":
            store.remove(path)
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
            if fault and fault.kind == "copy_empty":
                self._reply(200, stored=False)
                return
            if fault and fault.kind == "copy_error_doc":
                self._reply(200, b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>'
                                 b"<Message>We encountered an internal error. Please try again.</Message></Error>",
                            stored=False)
                return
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
                store.put(path, StoredObject(src.data, self._header("Content-Type") or "", meta))
            self._reply(200, b"<CopyObjectResult><ETag>&quot;%s&quot;</ETag></CopyObjectResult>"
                        % hashlib.md5(src.data).hexdigest().encode())
            return
        with store.lock:
            store.put(path, StoredObject(body, self._header("Content-Type") or ""))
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
            store.put(path, StoredObject(bytes(data), ""))
            del store.uploads[upload_id]
        self._reply(200, b"<CompleteMultipartUploadResult></CompleteMultipartUploadResult>")

    do_PUT = do_POST = do_DELETE = _handle


class ObjectStorage(HttpService):
    def __init__(self, tls=True, host=LOOPBACK, bucket="records-1250000000", port=0, store_dir=None):
        self.bucket = bucket
        self.keys = {}
        self.objects = {}
        self.uploads = {}
        self.requests = []  # (connection, method, path, headers)
        self.faults = []
        self.request_lines = []  # as they came, query included
        self.writes = {}  # path: how many times an object was stored under it
        self.store_dir = store_dir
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
            self._note_faults_left()

    def _note_faults_left(self):
        """With a store folder, how many requests the faults still wait for (faults_left.json),
        for a StorageProcess's faults_played; the lock is held."""
        if not self.store_dir:
            return
        tmp = os.path.join(self.store_dir, "faults_left.json.part")
        with open(tmp, "w") as f:
            json.dump({"left": sum(max(fault.times, 0) for fault in self.faults)}, f)
        os.replace(tmp, os.path.join(self.store_dir, "faults_left.json"))

    def faults_played(self):
        """Whether every fault set with fault() has met all the requests it was set for."""
        with self.lock:
            return all(f.times <= 0 for f in self.faults)

    def take_fault(self, method, query, copy_source, path=""):
        applies = {
            "close_mid_chunk": lambda: method == "PUT",
            "end_500": lambda: method == "PUT" and copy_source is None,
            "copy_fail": lambda: copy_source is not None,
            "copy_empty": lambda: copy_source is not None,
            "copy_error_doc": lambda: copy_source is not None,
        }
        with self.lock:
            for f in self.faults:
                if (f.times > 0 and f.path in path and applies.get(f.kind, lambda: True)()
                        and f.method in ("", method) and f.copy in (None, copy_source is not None)):
                    f.times -= 1
                    self._note_faults_left()
                    return f
        return None

    def record(self, handler, path):
        with self.lock:
            self.requests.append((handler.client_address[1], handler.command, path, dict(handler.headers.items())))
            self.request_lines.append(handler.requestline)

    def put(self, path, obj):
        """Stores an object; the caller holds the lock."""
        self.writes[path] = self.writes.get(path, 0) + 1
        self.objects[path] = obj
        if self.store_dir:
            StoredFiles(self.store_dir).write(path, obj)

    def remove(self, path):
        with self.lock:
            self.objects.pop(path, None)
            if self.store_dir:
                StoredFiles(self.store_dir).remove(path)

    def log_answer(self, handler, status, endless=False, stored=True):
        if not self.store_dir:
            return
        path, _, query = handler.path.partition("?")
        entry = {"time": time.time(), "conn": handler.client_address[1], "method": handler.command,
                 "path": unquote(path), "query": query, "status": status, "endless": endless, "stored": stored,
                 "copy": handler.headers.get("x-duro-copy-source") is not None}
        with self.lock:
            with open(os.path.join(self.store_dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def new_upload(self, path):
        upload_id = "Up+Load/%04d_Id" % next(self._ids)  # characters the device must encode in its query
        with self.lock:
            self.uploads[upload_id] = {"path": path, "parts": {}}
        return upload_id

    def write_object(self, key, dest):
        with open(dest, "wb") as f:
            f.write(self.objects[key].data)
        return dest



class StoredFiles:
    """What a store with store_dir wrote: one file per object (the key quoted into a file name)
    with its metadata beside it, and the answers given, one JSON line each."""

    def __init__(self, folder):
        self.folder = folder

    def _file(self, key):
        return os.path.join(self.folder, quote(key, safe=""))

    def write(self, key, obj):
        tmp = self._file(key) + ".part"
        with open(tmp, "wb") as f:
            f.write(obj.data)
        with open(tmp + ".json", "w") as f:
            json.dump({"content_type": obj.content_type, "meta": obj.meta}, f)
        os.replace(tmp + ".json", self._file(key) + ".json")
        os.replace(tmp, self._file(key))

    def remove(self, key):
        for name in (self._file(key), self._file(key) + ".json"):
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass

    def objects(self):
        """{key: StoredObject} of what is stored now."""
        out = {}
        for name in os.listdir(self.folder):
            if name.endswith((".json", ".part", ".jsonl")):
                continue
            try:
                with open(os.path.join(self.folder, name), "rb") as f:
                    data = f.read()
                with open(os.path.join(self.folder, name + ".json")) as f:
                    info = json.load(f)
            except FileNotFoundError:
                continue  # replaced or removed meanwhile
            out[unquote(name)] = StoredObject(data, info["content_type"], info["meta"])
        return out

    def answers(self):
        try:
            with open(os.path.join(self.folder, "requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []


class StorageProcess:
    """An object storage in a process of its own, so that it can be frozen (SIGSTOP) and woken
    (SIGCONT) by its process id; what it stores lands in `folder` (StoredFiles)."""

    def __init__(self, folder, host=LOOPBACK, port=443, keys=(), faults=(), log_path=None):
        self.folder = folder
        self.host, self.port = host, port
        self.files = StoredFiles(folder)
        args = [sys.executable, "-m", "cloud.object_storage", "--host", host, "--port", str(port), "--dir", folder]
        for k in keys:
            args += ["--key", ":".join(k)]
        for f in faults:
            args += ["--fault", json.dumps(f)]
        self._log = open(log_path or os.devnull, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log,
                                     cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.stop()
            raise RuntimeError("object storage did not start: %r" % line)

    def freeze(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def wake(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()

    def objects(self):
        return self.files.objects()

    def answers(self):
        return self.files.answers()

    def faults_played(self):
        """Whether every fault it was started with has met all the requests it was set for."""
        try:
            with open(os.path.join(self.folder, "faults_left.json")) as f:
                return json.load(f)["left"] == 0
        except FileNotFoundError:
            return True  # started without faults


def _main():
    ap = argparse.ArgumentParser(description="the object-storage stand-in in a process of its own")
    ap.add_argument("--host", default=LOOPBACK)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--key", action="append", default=[], help="ID:KEY:TOKEN issued to the device")
    ap.add_argument("--fault", action="append", default=[], help="a Fault as JSON")
    args = ap.parse_args()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    store = ObjectStorage(host=args.host, port=args.port, store_dir=args.dir)
    for k in args.key:
        secret_id, secret_key, token = k.split(":", 2)
        store.keys[secret_id] = (secret_key, token)
    for f in args.fault:
        spec = json.loads(f)
        store.fault(spec.pop("kind"), **spec)
    with store:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        while not stop.wait(0.5):
            pass


if __name__ == "__main__":
    _main()
