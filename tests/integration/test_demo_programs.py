"""The two demo programs on their own, in a private network namespace: a placeholder secret is
registered dynamically (one placeholder per program) and the issued secret lands in the file
given with -d, never in the default one nor in the output; SIGINT or SIGTERM before the device
is online still ends a program in order; SIGUSR1 to ekora_ipc while offline sends nothing; a
bad command line, a missing INI file and a missing or broken device file end a program at once
with its exit status and a message that says what to give it."""
import json
import os
import re
import signal
import subprocess

import pytest

from cloud import netns
from cloud.dyn_reg import DynRegServer
from cloud.proc import build_dir
from line_reader import LineReader

REG_PORT = 18444  # the local profile's registration endpoint, bound only inside our namespace
PRODUCT = "PRODUCT001"
PRODUCT_SECRET = "k3yS3cretOfTheProduct0123456789Z"
PLACEHOLDER = {"demo": "XCFK_CIWGHR_YWCEFEC", "ipc": "ZLYP_SHYAWA_RHYWTN"}
INI = "[chn0_audio]\nfile = ./a.aac\n[chn0_video_stream0]\nfile = ./v.h264\n"


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network()


_started = []


@pytest.fixture(autouse=True)
def stop_what_we_started():
    """A test that failed half-way leaves no program running: each is killed by its pid."""
    yield
    while _started:
        proc = _started.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Program:
    """One demo program in its own folder; its output lines waited for by pattern."""

    def __init__(self, demo, folder, *args):
        exe = os.path.join(build_dir(), "samples", "ekora_" + demo, "ekora_" + demo)
        if not os.access(exe, os.X_OK):
            pytest.skip(exe + " is not built")
        self.proc = subprocess.Popen([exe, *args], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        _started.append(self.proc)
        self.out = LineReader(self.proc.stdout, "ekora_" + demo)
        self.lines = self.out.lines
        self.wait = self.out.wait

    def stop(self, sig=signal.SIGINT, timeout=120):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.out.drain()  # what it printed up to its end
        return rc


def device_file(path, name, secret):
    with open(path, "w") as f:
        json.dump({"auth_mode": "KEY", "productId": PRODUCT, "deviceName": name, "region": "china",
                   "productSecret": PRODUCT_SECRET, "key_deviceinfo": {"deviceSecret": secret}}, f)


def folder_for(tmp_path, demo, ini=INI):
    if demo == "demo":
        (tmp_path / "demo_media").mkdir()
        (tmp_path / "demo_media" / "demo_media_cfg.ini").write_text(ini)
        # The media the INI names (checked at start), with their frame indexes.
        (tmp_path / "a.aac").write_bytes(b"\xff\xf1" + bytes(8))
        (tmp_path / "a_aac_index.txt").write_text("0,I,0,0,10,\n")
        (tmp_path / "v.h264").write_bytes(b"\x00\x00\x00\x01\x65" + bytes(5))
        (tmp_path / "v_h264_index.txt").write_text("0,I,0,0,10,\n")
    (tmp_path / "conf").mkdir()
    return str(tmp_path)


@pytest.mark.parametrize("demo", ["demo", "ipc"])
def test_registration_writes_the_file_given_with_d(tmp_path, demo):
    folder = folder_for(tmp_path, demo)
    own = tmp_path / "conf" / "my_device.json"
    device_file(own, "cam-" + demo, PLACEHOLDER[demo])
    with DynRegServer({PRODUCT: PRODUCT_SECRET}, port=REG_PORT) as reg:
        p = Program(demo, folder, "-d", "./conf/my_device.json")
        try:
            p.wait(r"dynamic register success")
        finally:
            assert p.stop() == 0, p.lines[-20:]
    issued = reg.issued[(PRODUCT, "cam-" + demo)]
    assert json.loads(own.read_text())["key_deviceinfo"]["deviceSecret"] == issued
    assert not (tmp_path / "device_info.json").exists()
    out = "\n".join(p.lines)
    assert issued not in out and PRODUCT_SECRET not in out
    # Its own files sit in a private folder of the working directory, none in /tmp.
    data = tmp_path / ("ekora_%s_data" % demo)
    assert data.is_dir() and data.stat().st_mode & 0o077 == 0


@pytest.mark.parametrize("demo", ["demo", "ipc"])
def test_the_other_programs_placeholder_is_a_secret_like_any_other(tmp_path, demo):
    folder = folder_for(tmp_path, demo)
    other = PLACEHOLDER["ipc" if demo == "demo" else "demo"]
    device_file(tmp_path / "device_info.json", "cam-x", other)
    with DynRegServer({PRODUCT: PRODUCT_SECRET}, port=REG_PORT) as reg:
        p = Program(demo, folder)
        try:
            p.wait(r"dev psk exist")
        finally:
            assert p.stop() == 0, p.lines[-20:]
    assert reg.requests == []


@pytest.mark.parametrize("demo,sig", [("demo", signal.SIGINT), ("demo", signal.SIGTERM), ("ipc", signal.SIGINT)])
def test_a_signal_before_online_ends_the_program(tmp_path, demo, sig):
    folder = folder_for(tmp_path, demo)
    device_file(tmp_path / "device_info.json", "cam-offline", "c2VjcmV0LW9mLXRoZS1kZXZpY2U=")
    # No broker anywhere in this namespace: the device never comes online.
    p = Program(demo, folder)
    p.wait(r"dev psk exist")
    if demo == "ipc":
        p.wait(r"wait for device online status")
        os.kill(p.proc.pid, signal.SIGUSR1)
        p.wait(r"^device off line$")
    assert p.stop(sig) == 0, p.lines[-20:]
    assert any(l == "vIpcExit by signal:%d" % sig for l in p.lines), p.lines[-20:]
    assert not any("trigger msg send" in l for l in p.lines)


BROKEN = '{"auth_mode":"KEY","productId":"PRODUCT001","deviceName":"cam","region":"china"}'

# demo, arguments, what the folder holds, exit status, a line the output must have
START_CASES = [
    ("demo", ["-z"], "ini,device", 2, r"^usage:$"),
    ("ipc", ["-c", "x.ini"], "device", 2, r"^usage:$"),
    ("demo", ["-d"], "ini,device", 2, r"^usage:$"),
    ("demo", ["stray"], "ini,device", 2, r"unexpected argument stray"),
    ("demo", [], "device", 1, r"config file ./demo_media/demo_media_cfg.ini not found: -c names the INI file"),
    ("demo", [], "ini", 1, r"device information file ./device_info.json not found"),
    ("ipc", [], "", 1, r"device information file ./device_info.json not found"),
    ("demo", [], "ini,broken", 1, r"read device information faile"),
    ("ipc", [], "broken", 1, r"read device information faile"),
    ("demo", [], "ini,notjson", 1, r"device info file \"./device_info.json\" is not a JSON object"),
    ("demo", [], "ini=venc7,device", 1, r"chn0_video_stream0:venc_type = 7: not a video type"),
    ("demo", [], "ini=chn99,device", 1, r"\[chn99_audio\]: channel 99"),
    ("demo", [], "ini=nofile,device", 1, r"chn0_video_stream0:file = ./gone.h264: no such media file"),
]

# INI texts the demo refuses at start, each naming its key.
BAD_INI = {
    "venc7": INI.replace("[chn0_video_stream0]\n", "[chn0_video_stream0]\nvenc_type = 7\n"),
    "chn99": INI + "[chn99_audio]\nfile = ./a.aac\n",
    "nofile": INI.replace("./v.h264", "./gone.h264"),
}


@pytest.mark.parametrize("demo,args,holds,status,line", START_CASES,
                         ids=["%s-%s-%s" % (c[0], "_".join(c[1]) or "none", c[2].replace(",", "+") or "empty")
                              for c in START_CASES])
def test_what_is_missing_ends_the_program_and_is_said(tmp_path, demo, args, holds, status, line):
    folder = str(tmp_path)
    for held in holds.split(","):
        if held == "ini" or held.startswith("ini="):
            folder_for(tmp_path, "demo", BAD_INI[held[4:]] if held.startswith("ini=") else INI)
    if "device" in holds.split(","):
        device_file(tmp_path / "device_info.json", "cam-start", "c2VjcmV0LW9mLXRoZS1kZXZpY2U=")
    if "broken" in holds.split(","):
        (tmp_path / "device_info.json").write_text(BROKEN)
    if "notjson" in holds.split(","):
        (tmp_path / "device_info.json").write_text("productId = PRODUCT001\ndeviceName = cam\n")
    p = Program(demo, folder, *args)
    assert p.proc.wait(timeout=120) == status, p.lines[-20:]
    p.out.drain()
    assert any(re.search(line, l) for l in p.lines), p.lines[-20:]
    if status == 2:
        # The usage names the program that printed it, with the exit statuses.
        assert any(l.startswith(p.proc.args[0] + " -d [device_info_file]") or
                   l.startswith(p.proc.args[0] + " -c [config_file]") for l in p.lines), p.lines
        assert any(l.startswith("exit status: 0 after SIGINT") for l in p.lines), p.lines
    elif "device" not in holds.split(","):
        # A device file that is missing or broken is answered with the format it must have.
        assert any('"key_deviceinfo":{"deviceSecret"' in l for l in p.lines), p.lines[-20:]
