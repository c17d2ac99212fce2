#!/usr/bin/python3
"""Writes seeds of fuzz_p2p_monitor: the bytes real viewers send to the camera's TCP listener.

Each client (the repo's test viewer, curl) talks to a loopback socket that records what
arrives until the client has been silent a while; the seed is two control bytes (the SDK's
behaviour, the viewer's pace) and those bytes.

usage: capture_requests.py VIEWER_BINARY OUT_DIR
"""
import os
import socket
import subprocess
import sys
import threading

LAN_KEY = "lan-key-of-this-camera"  # what the fuzz target sets as the LAN information text
VHOST = "monitor.zelp"


def capture(argv_of_port, quiet=0.5):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    port = srv.getsockname()[1]
    got = []

    def serve():
        conn, _ = srv.accept()
        conn.settimeout(quiet)
        data = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        got.append(data)
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    proc = subprocess.Popen(argv_of_port(port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t.join(timeout=30)
    proc.kill()
    proc.wait()
    srv.close()
    return got[0] if got else b""


def main():
    viewer, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    talk = os.path.join(out, ".voice.flv")
    # An FLV header and one audio tag: what a talk-back upload starts with.
    with open(talk, "wb") as f:
        f.write(b"FLV\x01\x04\x00\x00\x00\x09\x00\x00\x00\x00")
        body = b"\xaf\x01" + bytes(range(64))
        f.write(bytes([8]) + len(body).to_bytes(3, "big") + b"\x00\x00\x00\x00\x00\x00\x00" + body)
        f.write((11 + len(body)).to_bytes(4, "big"))

    def view(*args):
        return lambda port: [viewer, "--lan", "127.0.0.1:%d" % port, "--lan-info", LAN_KEY,
                             "--token", "viewer-token-1", "--seconds", "2", *args]

    def curl(*args):
        return lambda port: ["curl", "-s", "-m", "2", *[a.replace("PORT", str(port)) for a in args]]

    base = "http://127.0.0.1:PORT/" + VHOST
    cases = {
        # (SDK behaviour, viewer's pace): see the target's header.
        "viewer_live": (0x10, 0x08, view("--live", os.devnull, "--param", "quality=high")),
        "viewer_live_playback": (0x50, 0x04, view("--live", os.devnull, "--param", "action=playback",
                                                  "--param", "start_time=1700000000",
                                                  "--param", "end_time=1700003600")),
        "viewer_voice": (0x00, 0x04, view("--voice", talk)),
        "viewer_voice_stop": (0x04, 0x02, view("--voice", talk)),
        "viewer_command_inner": (0x00, 0x02, view("--command",
                                                  "action=inner_define&channel=0&cmd=get_device_st&type=ipc&quality=high")),
        "viewer_command_user": (0x08, 0x02, view("--command", "action=user_define&cmd=hello world")),
        "curl_live_watermark": (0x70, 0x3f, curl(base + "/ipc.flv?action=live&channel=0&_token=t&_port=8080")),
        "curl_keepalive": (0x01, 0x02, curl("-X", "POST", "--data-binary", "ping", base + "/keepalive?_token=t")),
        "curl_voice_chunked": (0x00, 0x04, curl("-X", "POST", "-H", "Transfer-Encoding: chunked",
                                                "--data-binary", "@" + talk, base + "/voice?channel=1&_token=t")),
        "curl_command_empty": (0x00, 0x01, curl("-X", "POST", "-H", "Content-Length: 0",
                                                base + "/command?_token=t")),
        "curl_forward": (0x00, 0x04, curl("-X", "POST", "-H", "X-Forwarded-For: 10.0.0.9", "-H", "Range: bytes=0-9",
                                          "--data-binary", "{\"feedback\":1}",
                                          base + "/forward/AbCdEfGhIjKlMnOpQrS.kelo/feedback")),
        "curl_unknown_route": (0x00, 0x01, curl(base + "/nothing-here")),
    }
    # The same requests while the server stops under them (the pace byte's top bits all set).
    stopping = {"viewer_voice": 0xe4, "curl_keepalive": 0xe2, "viewer_live": 0xe8}
    for name, (how, pace, argv) in cases.items():
        data = capture(argv)
        if not data:
            print("no bytes from", name, file=sys.stderr)
            continue
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([how, pace]) + data)
        if name in stopping:
            with open(os.path.join(out, name + "_server_stops"), "wb") as f:
                f.write(bytes([how, stopping[name]]) + data)
    os.unlink(talk)


if __name__ == "__main__":
    main()
