"""tools/viewer, the test viewer: live view, talk-back, commands and feedback.

On the local network it is checked against lan_camera.py, a camera face
written from the protocol alone (its cipher keyed through Python's hmac)."""
import json
import os
import subprocess
import tempfile

import pytest

import media_fixtures as mf
from cloud.proc import build_dir
from lan_camera import LanCamera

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
    each with its enciphered reply, and refuses another device's."""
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
                cam.feedback(port, b'{"n":2}', FEEDBACK_HOST),
                cam.feedback(port, b'{"n":3}', FEEDBACK_HOST),
            ]
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0, (out, err)
    assert answers[0] == (403, b"")
    assert answers[1:] == [(200, b"got it")] * 2
    with open(fb, "rb") as f:
        lines = f.read().split(b"\n")
    assert [json.loads(x) for x in lines if x] == [{"n": 2}, {"n": 3}]
    assert results(out)["feedback_count"] == "2"
