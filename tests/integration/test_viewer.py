"""tools/viewer, the test viewer: live view, talk-back, commands and feedback.

On the local network it is checked against lan_camera.py, a camera face
written from the protocol alone (its cipher keyed through Python's hmac)."""
import base64
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import media_fixtures as mf
from cloud import nat_lab
from cloud.proc import build_dir, free_port, wait_port
import lan_camera
from lan_camera import LanCamera
# The lab of namespaces with its core (STUN addresses, relay stand-in), as the net layer's tests use it.
from test_p2p_nat_lab import STUN_IPS, STUN_PORT, lab, lab_tool  # noqa: F401

VIEWER = os.path.join(build_dir(), "tools", "viewer", "viewer")
VHOST = "monitor.zelp"
FEEDBACK_HOST = "viewer.zelp"
LAN_INFO = "lan-info-text"


def results(text):
    return dict(line.partition("=")[::2] for line in text.splitlines() if "=" in line)


def viewer(*args, timeout=120):
    proc = subprocess.run([VIEWER, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, results(proc.stdout.decode(errors="replace")), proc.stderr.decode(errors="replace")


@pytest.fixture(scope="module")
def media():
    """A 2-second H.264 + AAC FLV made by ffmpeg, and a talk-back file."""
    with tempfile.TemporaryDirectory(prefix="ek-viewer-") as d:
        flv = os.path.join(d, "src.flv")
        mf.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=16000", "-t", 2, "-c:v", "libx264", "-g", 25, "-bf", 0,
                  "-c:a", "aac", "-ar", 16000, "-ac", 1, "-f", "flv", flv)
        with open(flv, "rb") as f:
            data = f.read()
        yield {"flv": data, "flv_path": flv, "talk": os.urandom(50000)}


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory(prefix="ek-viewer-") as d:
        yield d


def packets(path):
    """(stream type, pts) of every packet as ffprobe reads them."""
    info = mf.ffprobe_json(path, "-show_packets", "-show_streams")
    types = {s["index"]: s["codec_type"] for s in info["streams"]}
    return [(types[p["stream_index"]], p["pts"]) for p in info["packets"]]


def lan_args(cam, *more):
    return ["--lan", f"127.0.0.1:{cam.port}", "--lan-info", LAN_INFO, "--token", "tok en&1", "--vhost", VHOST,
            "--seconds", 60, *more]


def test_lan_live_view_talk_back_and_command_together(media, tmp):
    out, talk, reply = (os.path.join(tmp, n) for n in ("live.flv", "talk.bin", "reply.json"))
    with open(talk, "wb") as f:
        f.write(media["talk"])
    command = b"action=inner_define&channel=0&cmd=get_device_st&type=live"
    with LanCamera(media["flv"], VHOST, LAN_INFO) as cam:
        rc, res, err = viewer(*lan_args(cam, "--live", out, "--voice", talk, "--command", command.decode(),
                                        "--reply", reply, "--channel", 0, "--param", "quality=high"))
        assert rc == 0, (res, err)
        assert cam.voice_done.is_set()
        # The voice arrived whole and in order; the command deciphered as sent.
        assert bytes(cam.voice) == media["talk"]
        assert cam.commands == [command]
        queries = {path.rsplit("/", 1)[1]: q for path, q in cam.queries}
    assert queries["ipc.flv"]["action"] == "live" and queries["ipc.flv"]["channel"] == "0"
    assert queries["ipc.flv"]["quality"] == "high" and queries["ipc.flv"]["_token"] == "tok en&1"
    assert "_peername" not in queries["ipc.flv"], queries
    with open(reply) as f:
        assert json.load(f) == {"status": "ok"}
    with open(out, "rb") as f:
        assert f.read() == media["flv"]
    assert packets(out) == packets(media["flv_path"])
    assert res["live_bytes"] == str(len(media["flv"])) and res["voice_status"] == "200"
    assert res["command_status"] == "200"


def test_lan_byte_bound_ends_on_a_tag_boundary(media, tmp):
    out = os.path.join(tmp, "live.flv")
    bound = len(media["flv"]) // 3
    with LanCamera(media["flv"], VHOST, LAN_INFO, piece=1000) as cam:
        rc, res, err = viewer(*lan_args(cam, "--live", out, "--bytes", bound))
    assert rc == 0, (res, err)
    with open(out, "rb") as f:
        got = f.read()
    assert len(got) >= bound and media["flv"].startswith(got)
    tags = mf.flv_tags(got)  # every tag whole, nothing trailing
    assert int(res["live_tags"]) == len(tags)
    assert packets(out) == packets(media["flv_path"])[:len(packets(out))]
    assert len(packets(out)) > 0


@pytest.mark.parametrize("case,camera,extra,code", [
    # The viewer keys its cipher with another LAN text: the bytes are no FLV.
    ("wrong-key", {}, ["--lan-info", "another text"], 3),
    ("camera-refuses", {"status": 503}, [], 3),
    # The camera goes mid-stream, inside a tag.
    ("broken-off", {"cut_after": 30000, "piece": 1000}, [], 3),
    ("nothing-listens", None, [], 2),
])
def test_lan_live_view_failures(media, tmp, case, camera, extra, code):
    out = os.path.join(tmp, "live.flv")
    if camera is None:
        with LanCamera(media["flv"], VHOST, LAN_INFO) as cam:
            port = cam.port
        args = lan_args(cam, "--live", out) + extra
        args[1] = f"127.0.0.1:{port}"  # closed again
        rc, res, err = viewer(*args)
    else:
        with LanCamera(media["flv"], VHOST, LAN_INFO, **camera) as cam:
            rc, res, err = viewer(*(lan_args(cam, "--live", out) + extra))
    assert rc == code, (case, res, err)
    assert "error" in res, res
    # Whatever was written is the start of the stream, in whole tags.
    with open(out, "rb") as f:
        got = f.read()
    assert media["flv"].startswith(got)
    if got:
        mf.flv_tags(got)


@pytest.mark.parametrize("args,why", [
    ([], "--info or --lan"),
    (["--lan", "127.0.0.1:1", "--lan-info", "x", "--vhost", VHOST, "--live", "x"], "--token"),
    (["--lan", "127.0.0.1:1", "--lan-info", "x", "--token", "t", "--vhost", VHOST], "nothing to do"),
    (["--info", "ZELPabc", "--token", "t", "--vhost", VHOST, "--live", "x", "--stun", "127.0.0.1:1"], "--product"),
    (["--info", "ZELPabc", "--product", "P", "--device", "d", "--token", "t", "--vhost", VHOST, "--live", "x"],
     "--stun"),
    (["--info", "ZELPnotbase64!", "--product", "P", "--device", "d", "--token", "t", "--vhost", VHOST,
      "--live", "x", "--stun", "127.0.0.1:1"], "does not decipher"),
    (["--lan", "127.0.0.1:1", "--lan-info", "x", "--token", "t", "--vhost", VHOST, "--live", "x",
      "--seconds", "0"], "bad option"),
])
def test_command_line_refusals(args, why):
    rc, _, err = viewer(*args)
    assert rc == 1 and why in err, err


def test_help_documents_every_option_and_the_exit_codes():
    proc = subprocess.run([VIEWER, "--help"], stdout=subprocess.PIPE, timeout=30)
    text = proc.stdout.decode()
    assert proc.returncode == 0
    for option in ("--info", "--lan", "--stun", "--token", "--live", "--voice", "--command", "--feedback",
                   "--seconds", "--bytes", "Exit codes"):
        assert option in text, option


def test_lan_feedback_only_from_the_camera(media, tmp):
    """The listener takes feedback for the camera's product and device, answers
    each with its enciphered reply, and refuses another device's and another host's."""
    fb = os.path.join(tmp, "feedback.txt")
    with LanCamera(media["flv"], VHOST, LAN_INFO) as cam:
        proc = subprocess.Popen([VIEWER, *map(str, lan_args(cam, "--feedback", fb, "--feedbacks", 2,
                                                            "--feedback-listen", "127.0.0.1:0",
                                                            "--feedback-host", FEEDBACK_HOST,
                                                            "--feedback-reply", "got it",
                                                            "--product", cam.product, "--device", cam.device))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            port = None
            for line in proc.stdout:
                if line.startswith("feedback_port="):
                    port = int(line.split("=", 1)[1])
                    break
            assert port, proc.stderr.read()
            answers = [
                cam.feedback(port, b'{"n":0}', FEEDBACK_HOST, device="other"),
                # Another host of the network, not the camera.
                cam.feedback(port, b'{"n":1}', FEEDBACK_HOST, source="127.0.0.2"),
                cam.feedback(port, b'{"n":2}', FEEDBACK_HOST),
                cam.feedback(port, b'{"n":3}', FEEDBACK_HOST),
            ]
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0, (out, err)
    assert answers[:2] == [(403, b"")] * 2
    assert answers[2:] == [(200, b"got it")] * 2
    with open(fb, "rb") as f:
        lines = f.read().split(b"\n")
    assert [json.loads(x) for x in lines if x] == [{"n": 2}, {"n": 3}]
    assert results(out)["feedback_count"] == "2"


# --- against the camera on the P2P library's camera API ------------------------

PROBE = os.path.join(build_dir(), "tests", "p2p", "camera_probe")
PRODUCT, DEVICE = "PROBEPRODUCT", "probe_device"


class Lines:
    """A running program whose standard output is read line by line on a thread,
    so the test can wait for a line with a deadline."""

    def __init__(self, args, popen, stdin=True):
        self.proc = popen(*map(str, args), stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._keep, args=(self.proc.stderr, self.err), daemon=True).start()

    @staticmethod
    def _keep(stream, out):
        for line in stream:
            out.append(line)

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def wait_for(self, prefix, timeout=120):
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line {prefix!r}; saw {self.seen[-20:]}; stderr {''.join(self.err)[-3000:]}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=120):
        """Closes the input and waits for the end; every line read."""
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout=timeout)
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                return self.proc.returncode
            self.seen.append(line)

    def results(self):
        return results("\n".join(self.seen))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def local_popen(*cmd, **kw):
    return subprocess.Popen(list(cmd), **kw)


def probe_and_viewer_run(media, tmp, lan, cam_popen, view_popen, camera_args=(), viewer_args=(), feedback=True):
    """The camera probe serves the FLV; one viewer run pulls live view, sends
    talk-back and a command, and (with feedback) takes one feedback from the camera."""
    src, talk, heard = (os.path.join(tmp, n) for n in ("src.flv", "talk.bin", "heard.bin"))
    out, reply, fb = (os.path.join(tmp, n) for n in ("live.flv", "reply.json", "feedback.txt"))
    with open(src, "wb") as f:
        f.write(media["flv"])
    with open(talk, "wb") as f:
        f.write(media["talk"])
    command = "action=user_define&channel=0&cmd=ping"
    note = '{"event":"hello","n":1}'
    listen = ["--feedback", fb, "--feedback-reply", "thanks"] if feedback else []
    port = free_port()
    # The probe loops the file and the viewer stops at its length: a stream the
    # viewer ends is stopped through the library's send_stop, where the probe
    # frees its stream (one ended by the probe's own end of file is never freed).
    with Lines([PROBE, "--flv", src, "--loop", "--talk", heard, "--lan-info", LAN_INFO, "--product", PRODUCT,
                "--device", DEVICE, "--port", port, *camera_args], cam_popen) as cam:
        if lan:
            wait_port(port, timeout=60)
            where = ["--lan", f"127.0.0.1:{port}", "--lan-info", LAN_INFO]
            listen += ["--feedback-listen", "127.0.0.1:0"] if feedback else []
        else:
            info = cam.wait_for("ZELP ").split(" ", 1)[1]
            assert info.startswith("ZELP"), info
            where = ["--info", info]
        with Lines([VIEWER, *where, "--token", "viewer-token", "--live", out, "--voice", talk, "--command", command,
                    "--reply", reply, *listen, "--product", PRODUCT, "--device", DEVICE, "--seconds", 120,
                    "--bytes", len(media["flv"]), *viewer_args], view_popen, stdin=False) as view:
            answer = []
            if feedback:
                if lan:
                    peer = "local_127.0.0.1:" + view.wait_for("feedback_port=").split("=", 1)[1]
                else:
                    peer = view.wait_for("self=").split("=", 1)[1]
                # The camera knows the viewer once its live stream flows.
                view.wait_for("live_open=200")
                cam.send(f"feedback {peer} 20000000 {note}")
                answer = cam.wait_for("FEEDBACK ").split(" ", 3)
                # The camera has the viewer's enciphered reply.
                assert answer[1:] == ["0", "6", "thanks"], answer
            assert view.finish(timeout=180) == 0, " ".join(view.seen + answer) + "".join(view.err)[-3000:]
        cam.wait_for("TALK_END ")
        assert cam.finish() == 0, " ".join(cam.seen) + "".join(cam.err)[-3000:]
    res = view.results()
    peer = "local_127.0.0.1:" + res["feedback_port"] if lan and feedback else "local_127.0.0.1:0" if lan else res["self"]
    if feedback:
        with open(fb) as f:
            assert [json.loads(line) for line in f] == [json.loads(note)]
    with open(heard, "rb") as f:
        assert f.read() == media["talk"]
    with open(reply) as f:
        echoed = json.load(f)
    assert echoed["echo"] == command, echoed
    assert echoed["peer"] == peer, echoed
    with open(out, "rb") as f:
        assert f.read() == media["flv"]
    assert packets(out) == packets(media["flv_path"])
    return res


def test_lan_viewer_against_the_camera_probe(media, tmp):
    probe_and_viewer_run(media, tmp, True, local_popen, local_popen)


# --- through the NAT lab ---------------------------------------------------------

# (camera NAT, viewer NAT, path): two port-restricted NATs let the punching open
# a direct path; two symmetric NATs with random ports leave only the relay.
LAB_PAIRS = [
    (nat_lab.PORT_RESTRICTED, nat_lab.PORT_RESTRICTED, "direct"),
    (nat_lab.SYMMETRIC, nat_lab.SYMMETRIC, "relay"),
]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="the lab needs root and nftables")
@pytest.mark.parametrize("cam_kind,view_kind,path,feedback,extra", [
    *(pair + (False, []) for pair in LAB_PAIRS),
    # Live view and talk-back in the clear, as a P2P viewer may ask.
    (*LAB_PAIRS[0], False, ["--crypto-off"]),
    # Only a punched path will do: the request waits for it, never taking the relay.
    (*LAB_PAIRS[0], False, ["--direct-only"]),
    # The camera's feedback reaches a P2P viewer through its own /forward route.
    (*LAB_PAIRS[0], True, []),
], ids=["punched", "relayed", "punched-clear", "punched-direct-only", "punched-feedback"])
def test_viewer_through_the_nat_lab(media, tmp, lab, cam_kind, view_kind, path, feedback, extra):
    """The viewer in its namespace behind a NAT reaches the camera probe behind
    another by the camera's published information, through the relay stand-in."""
    lab.core.agent()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", cam_kind)
    view, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", view_kind)
    stun = f"{STUN_IPS[0]}:{STUN_PORT}"
    res = probe_and_viewer_run(media, tmp, False, lambda *c, **kw: lab.popen(cam, *c, **kw),
                               lambda *c, **kw: lab.popen(view, *c, **kw), ["--stun", stun],
                               ["--stun", stun, *extra], feedback=feedback)
    assert res["path"] == path, res
    lines = lab.core.agent_lines()
    assert not any(line[0] == "refuse" for line in lines), lines


def published_info(name, product, device):
    """The camera's published text for a peer name, made here from the cipher's
    description: AES-CTR keyed by (product id, device name), bytes swapped in pairs, Base64."""
    data = bytearray(lan_camera.once(product, device, name.encode()))
    for i in range(0, len(data) - 1, 2):
        data[i], data[i + 1] = data[i + 1], data[i]
    return "ZELP" + base64.b64encode(bytes(data)).decode() + "%2.4.45"


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="the lab needs root and nftables")
def test_viewer_behind_a_udp_blocking_nat_cannot_connect(lab, tmp):
    """The information text deciphers to the camera's name, but behind a NAT that
    drops UDP the viewer has no outer address: it says so and exits 2."""
    lab.core.agent()
    stun = f"{STUN_IPS[0]}:{STUN_PORT}"
    # A real camera name: the net layer's own start behind an open NAT.
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", nat_lab.FULL_CONE)
    name = lab_tool(lab, cam, "net", stun, "11.0.0.2:9")["name"]
    view, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", nat_lab.UDP_BLOCKED)
    out = lab.run(view, VIEWER, "--info", published_info(name, PRODUCT, DEVICE), "--product", PRODUCT, "--device",
                  DEVICE, "--stun", stun, "--token", "t", "--live",
                  os.path.join(tmp, "x.flv"), "--seconds", 120, check=False, timeout=180)
    res = results(out.stdout.decode())
    assert out.returncode == 2, (res, out.stderr.decode()[-2000:])
    assert res["name"] == name and "no outer address" in res["error"], res
