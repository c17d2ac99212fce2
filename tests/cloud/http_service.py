"""An HTTP(S) service on loopback run in a thread of the test: the common part
of the local cloud's HTTP stand-ins. HTTPS uses the build's test certificate
for localhost (EK_TEST_CA_DIR)."""
import os
import ssl
import threading
from http.server import ThreadingHTTPServer

from cloud.proc import LOOPBACK, ca_dir


class HttpService:
    def __init__(self, handler, tls=False, port=0, host=LOOPBACK):
        self.tls = tls
        self.stop_event = threading.Event()
        self._httpd = ThreadingHTTPServer((host, port), handler)
        self._httpd.daemon_threads = True
        self._httpd.service = self
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(ca_dir(), "server.pem"), os.path.join(ca_dir(), "server.key"))
            self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self._thread = None

    def url(self, path):
        # The test certificate names localhost; mbedtls matches DNS names only.
        return "%s://localhost:%d%s" % ("https" if self.tls else "http", self.port, path)

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stop_event.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
