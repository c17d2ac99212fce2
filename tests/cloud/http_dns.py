"""HTTP-DNS service on loopback: GET /d?id=ACCOUNT&ttl=1&dn=HEX, where HEX is the
name enciphered with DES-ECB (PKCS#5 padding) under the account's 8-byte key.
Names are deciphered and answers enciphered by openssl itself, so the client's
DES is checked against an independent implementation.

As a program:
    python3 -m cloud.http_dns --account ID --key KEY --answers FILE
prints "PORT <n>" once it listens, then one "QUERY <name> <hex digits>" line per
accepted query, and stops when its standard input closes. FILE is JSON mapping a
name to {"plain": "addr;addr,ttl"} (enciphered and sent), {"nopad": "whole blocks"}
(enciphered without padding), {"raw": "hex"} (sent as given), {"empty": true}
or {"hang": true} (never answered); a name not in FILE gets an empty body, as the
service answers for a name it has no record of.
"""
import argparse
import json
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

from cloud.http_service import HttpService


def des(data, key, decipher, padding=True):
    cmd = ["openssl", "enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-K", key.encode().hex()]
    if decipher:
        cmd.append("-d")
    if not padding:
        cmd.append("-nopad")
    out = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout if out.returncode == 0 else None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        svc = self.server.service
        url = urlsplit(self.path)
        fields = parse_qsl(url.query, keep_blank_values=True)
        if url.path != "/d" or [k for k, _ in fields] != ["id", "ttl", "dn"]:
            return self._send(400, b"want /d?id&ttl&dn")
        q = dict(fields)
        if q["id"] != svc.account:
            return self._send(403, b"unknown account")
        if q["ttl"] != "1":
            return self._send(400, b"bad ttl")
        try:
            cipher = bytes.fromhex(q["dn"])
        except ValueError:
            return self._send(400, b"dn not hex")
        if q["dn"] != q["dn"].lower() or not cipher or len(cipher) % 8:
            return self._send(400, b"dn not lower-case whole blocks")
        plain = des(cipher, svc.key, True)
        if plain is None:
            return self._send(400, b"dn does not decipher")
        name = plain.decode("utf-8", "replace")
        with svc.lock:
            print("QUERY %s %d" % (name, len(q["dn"])), flush=True)
        answer = svc.answers.get(name, {"empty": True})
        if answer.get("hang"):
            # A service that takes the query and never answers: held until the client gives up.
            svc.stop_event.wait(60)
            return
        if answer.get("empty"):
            return self._send(200)
        if "nopad" in answer:
            return self._send(200, des(answer["nopad"].encode(), svc.key, False, False).hex().encode())
        if "raw" in answer:
            return self._send(200, answer["raw"].encode())
        return self._send(200, des(answer["plain"].encode(), svc.key, False).hex().encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--account", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--answers", required=True)
    args = ap.parse_args()
    with open(args.answers) as f:
        answers = json.load(f)
    svc = HttpService(_Handler)
    svc.account, svc.key, svc.answers, svc.lock = args.account, args.key, answers, threading.Lock()
    svc.start()
    print("PORT %d" % svc.port, flush=True)
    sys.stdin.read()
    svc.stop()


if __name__ == "__main__":
    main()
