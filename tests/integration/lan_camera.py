"""A camera's local-network HTTP face written from the protocol alone, so the
viewer is checked against code that is not ours: the AES-128-CTR key and
counter come from Python's hmac, the cipher from python3-cryptography.

    with LanCamera(flv_bytes, lan_info="lan-text") as cam:
        cam.port, cam.voice, cam.commands
        cam.feedback(viewer_port, b'{"x":1}')   # the camera's feedback to a LAN viewer
"""
import hashlib
import hmac
import http.client
import http.server
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def key_of(info, token):
    """Key and initial counter: the two halves of the hex HMAC-MD5 of the info keyed with the token."""
    digest = hmac.new(token.encode(), info.encode(), hashlib.md5).hexdigest()
    return digest[:16].encode(), digest[16:].encode()


def cipher(info, token):
    key, iv = key_of(info, token)
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


def once(info, token, data):
    return cipher(info, token).update(data)


class LanCamera:
    def __init__(self, flv, vhost, lan_info, product="PROD", device="dev1", reply=b'{"status":"ok"}',
                 piece=4096, status=200, cut_after=None):
        self.flv, self.vhost, self.lan_info = flv, vhost, lan_info
        self.product, self.device, self.reply = product, device, reply
        self.piece, self.status, self.cut_after = piece, status, cut_after
        self.voice = bytearray()
        self.voice_done = threading.Event()
        self.commands = []
        self.queries = []
        self.feedback_replies = []
        cam = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def route(self):
                url = urllib.parse.urlsplit(self.path)
                q = dict(urllib.parse.parse_qsl(url.query))
                cam.queries.append((url.path, q))
                return url.path, q

            def chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

            def do_GET(self):
                path, q = self.route()
                if path != f"/{cam.vhost}/ipc.flv" or "_token" not in q:
                    self.send_error(404)
                    return
                self.send_response(cam.status)
                self.send_header("Content-Type", "video/x-flv")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                if cam.status != 200:
                    self.wfile.write(b"0\r\n\r\n")
                    return
                enc = cipher(cam.lan_info, q["_token"])
                try:
                    for i in range(0, len(cam.flv), cam.piece):
                        if cam.cut_after is not None and i >= cam.cut_after:
                            # Gone mid-stream: no last chunk, the connection just closes.
                            self.close_connection = True
                            return
                        self.chunk(enc.update(cam.flv[i:i + cam.piece]))
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass  # the viewer stopped reading at its bound

            def body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = bytearray()
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        data = self.rfile.read(size + 2)[:size]
                        if size == 0:
                            return bytes(out)
                        out += data
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def do_POST(self):
                path, q = self.route()
                if path == f"/{cam.vhost}/voice":
                    data = self.body()
                    cam.voice += cipher(cam.lan_info, q["_token"]).update(data)
                    answer = b""
                    cam.voice_done.set()
                elif path == f"/{cam.vhost}/command":
                    cam.commands.append(once(cam.lan_info, q["_token"], self.body()))
                    answer = once(cam.lan_info, q["_token"], cam.reply)
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def feedback(self, port, body, host, product=None, device=None, info=None, source="127.0.0.1"):
        """What the camera sends a LAN viewer: the body enciphered under a millisecond token."""
        token = str(int(time.time() * 1000))
        q = urllib.parse.urlencode({"_token": token, "product_id": product or self.product,
                                    "device_name": device or self.device})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
        try:
            conn.request("POST", f"/{host}/feedback?{q}", once(info or self.lan_info, token, body),
                         {"Content-Type": "text/plain"})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, once(info or self.lan_info, token, data) if data else b""
        finally:
            conn.close()
