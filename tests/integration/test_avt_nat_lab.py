"""Live view and talk-back through the NAT lab: the camera application on the AV transport
(tests/video_sdk/avt/avt_probe) behind one NAT, the test viewer (tools/viewer) behind another,
connected by the camera's published information through the relay stand-in (punched or
relayed). The viewer's FLV is read by ffprobe with the pushed timestamps; its talk-back
reaches the application frame for frame."""
import os
import shutil
import subprocess
import tempfile

import pytest

import media_fixtures as mf
from cloud import nat_lab
from test_avt_live import FPS, PROBE, VIEWER, es, video_pts
from test_p2p_nat_lab import STUN_IPS, STUN_PORT, lab  # noqa: F401
from test_viewer import Lines, results  # noqa: F401

PRODUCT, DEVICE = "AVTPROBE1", "avt_probe"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"),
                                reason="the lab needs root and nftables")


@pytest.mark.parametrize("cam_kind,view_kind,path", [
    (nat_lab.PORT_RESTRICTED, nat_lab.PORT_RESTRICTED, "direct"),
    (nat_lab.SYMMETRIC, nat_lab.SYMMETRIC, "relay"),
], ids=["punched", "relayed"])
def test_live_view_and_talk_back_through_the_nat_lab(lab, cam_kind, view_kind, path):
    lab.core.agent()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", cam_kind)
    view, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", view_kind)
    stun = f"{STUN_IPS[0]}:{STUN_PORT}"
    with tempfile.TemporaryDirectory(prefix="ek-avt-lab-") as d:
        video = es(os.path.join(d, "v.h264"), "h264")
        audio = mf.make_audio(os.path.join(d, "a.aac"), "aac", rate=16000)
        talk_flv = os.path.join(d, "talk.flv")
        mf.ffmpeg("-i", audio, "-c", "copy", "-f", "flv", talk_flv)
        out, reply, heard = (os.path.join(d, n) for n in ("live.flv", "reply.json", "heard"))
        with Lines([PROBE, "--video", video, "--audio", audio, "--audio-type", "aac", "--rate", 16000,
                    "--fps", FPS, "--stun", stun, "--talk", heard],
                   lambda *c, **kw: lab.popen(cam, *c, **kw)) as camera:
            info = camera.wait_for("ZELP ").split(" ", 1)[1]
            assert info.startswith("ZELP"), info
            with Lines([VIEWER, "--info", info, "--stun", stun, "--token", "lab-token", "--live", out, "--voice",
                        talk_flv, "--command", "action=user_define&channel=0&cmd=ping", "--reply", reply,
                        "--product", PRODUCT, "--device", DEVICE, "--seconds", 120],
                       lambda *c, **kw: lab.popen(view, *c, **kw), stdin=False) as viewer:
                assert viewer.finish(timeout=180) == 0, " ".join(viewer.seen) + "".join(viewer.err)[-3000:]
            camera.wait_for("TALK_STOP")
            assert camera.finish() == 0
        res = viewer.results()
        assert res["path"] == path, res
        probe = mf.ffprobe_json(out, "-show_streams", "-show_packets")
        assert sorted(s["codec_name"] for s in probe["streams"]) == ["aac", "h264"]
        vindex = [s["index"] for s in probe["streams"] if s["codec_type"] == "video"][0]
        assert [int(p["pts"]) for p in probe["packets"] if p["stream_index"] == vindex] == video_pts(video, "h264")
        with open(heard + ".audio", "rb") as f, open(audio, "rb") as g:
            assert mf.adts_frames(f.read()) == mf.adts_frames(g.read())
        with open(reply) as f:
            assert f.read().startswith('{"echo":"ping"')
