"""ekora_demo's exit after SIGINT ends within EXIT_BOUND_S plus the build's upload wait of cloud
recording, whatever the cloud does meanwhile: idle; recording while the gateway, the object
storage or the broker stops answering, or while the storage crawls; a firmware download stalled
half-way (the gateway well: the segment open at the signal is uploaded and reported before the
recording is terminated, and the download is neither reported failed nor lost); two channels
recording while the gateway stops answering.

The demo runs in a private network namespace against the local cloud: the broker with the data
template, time and firmware responders; the broker, the gateway and the object storage each
behind a fault front (a TCP proxy switched to blackhole: connections are taken and nothing ever
comes back; or to a rate); the firmware on a file server that goes silent half-way through the
body. The exit is waited for with a generous deadline and the time it took is compared with the
bound; the times are kept in <build>/test-logs/demo_exit/times.jsonl."""
import json
import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass

import pytest

from cloud import netns
from cloud.broker import Broker, make_identity
from cloud.fault_front import FaultFront, MqttFaultLab
from cloud.file_server import FileServer
from cloud.gateway import GatewayServer
from cloud.object_storage import ObjectStorage
from cloud.ota_cloud import OtaCloud
from cloud.proc import build_dir, free_port
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from dm_session import wait_for
from line_reader import LineReader
from mqtt_probe import broker_host, tls_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(build_dir(), "samples", "ekora_demo", "ekora_demo")
PRODUCT = "EKEXIT0001"
GW_PORT = 18446  # the local profile's gateway port (HTTPS)
STORAGE_PORT = 443  # where the profile's object-storage host is reached
BUCKET_HOST = "records-1250000000.duro.local.localhost"
FW_VERSION = "9.9.9"
# The exit's own share: every wait of the SDK's shut-down but the recording's upload wait.
EXIT_BOUND_S = 10.0
EXIT_DEADLINE_S = 180  # how long the test waits for the exit at all


@dataclass
class Case:
    name: str
    channels: tuple = ()  # the demo's recording channels with an event running at the signal
    gateway: str = "pass"  # the gateway front's mode from the moment recording was seen
    storage: str = "pass"  # likewise the object storage's ("rate N": N bytes a second)
    broker: str = "pass"  # likewise the broker's
    firmware: bool = False  # a download under way, stalled half-way, at the signal


CASES = [
    Case("idle"),
    Case("recording, gateway silent", channels=(1,), gateway="blackhole"),
    Case("recording, storage silent", channels=(1,), storage="blackhole"),
    Case("recording, storage slow", channels=(1,), storage="rate 20000"),
    Case("recording, broker silent", channels=(1,), broker="blackhole"),
    Case("firmware download stalled", channels=(1,), firmware=True),
    Case("two channels, gateway silent", channels=(1, 2), gateway="blackhole"),
]


def upload_wait_s():
    """The build's longest wait of the recording's exit for its last uploads and reports."""
    for folder, _dirs, files in os.walk(os.path.join(build_dir(), "generated", "cloud_storage")):
        if "cloud_storage_settings.h" in files:
            with open(os.path.join(folder, "cloud_storage_settings.h")) as f:
                m = re.search(r"#define CS_SET_EXIT_UPLOAD_WAIT_MS (\d+)", f.read())
            if m:
                return int(m.group(1)) / 1000.0
    raise AssertionError("no CS_SET_EXIT_UPLOAD_WAIT_MS in the build")


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    if not os.access(DEMO, os.X_OK):
        pytest.skip(DEMO + " is not built")
    folder = str(tmp_path_factory.mktemp("media"))
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make_demo_media.sh"), folder, "8"], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    return folder


@pytest.fixture(scope="module")
def cloud(tmp_path_factory, media):
    idents = {c.name: make_identity(PRODUCT, "exitcam%d" % i) for i, c in enumerate(CASES)}
    netns.enter_private_network([broker_host(PRODUCT), "localhost", BUCKET_HOST])
    # Names resolve only while some address besides 127.0.0.1 is configured.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=False, capture_output=True)
    logs = str(tmp_path_factory.mktemp("cloud"))
    # The broker's TLS port of the settings is the fault front's.
    broker = Broker(list(idents.values()), tls_port=free_port()).start()
    responder = mqtt = None
    try:
        mqtt = MqttFaultLab(broker, list(idents.values()), tls_port(), logs)
        responder = Responder(broker)
        otas = {}
        for name, ident in idents.items():
            TemplateCloud(responder, ident)
            otas[name] = OtaCloud(responder, ident)
        responder.serve_time()
        devices = {i.product_id + "/" + i.device_name: i.device_secret for i in idents.values()}
        with GatewayServer(devices, tls=True, port=free_port()) as gw, ObjectStorage(port=free_port()) as storage, \
                FileServer() as files, \
                FaultFront((GW_PORT, gw.port), log_path=os.path.join(logs, "gateway_front.log")) as gw_front, \
                FaultFront((STORAGE_PORT, storage.port), log_path=os.path.join(logs, "storage_front.log")) as st_front:
            # No STUN host to learn: live view is not what this is about.
            gw.dns_config = {"DomainList": [d for d in gw.dns_config["DomainList"] if d["Name"] not in ("duro", "stun")]}
            cred = storage.credentials()
            gw.cs_credentials.update(SecretId=cred["secret_id"], SecretKey=cred["secret_key"], Token=cred["token"],
                                     StoragePath=cred["obj_key"])
            gw.cs_plans = {c: {"Days": 7, "Status": 1, "Type": 2} for c in range(4)}
            yield {"idents": idents, "otas": otas, "gw": gw, "files": files, "gw_front": gw_front,
                   "st_front": st_front, "mqtt": mqtt, "storage": storage}
    finally:
        if responder:
            responder.close()
        if mqtt:
            mqtt.close()
        broker.kill()
        broker.close()


def case_folder(tmp_path, media, case, ident):
    """The demo's working folder: its device, the shared media and a script of its own that
    keeps the case's events running."""
    folder = tmp_path / "run"
    (folder / "demo_media").mkdir(parents=True)
    for name in os.listdir(media):
        if name != "event_test_script.txt":
            os.symlink(os.path.join(media, name), folder / "demo_media" / name)
    script = "".join("start,%d,%d\n" % (10 + ch, ch) for ch in case.channels) + "sleep,3600\nend\n"
    (folder / "demo_media" / "event_test_script.txt").write_text(script)
    (folder / "device_info.json").write_text(json.dumps({
        "auth_mode": "KEY", "productId": ident.product_id, "deviceName": ident.device_name, "region": "china",
        "productSecret": "not-used", "key_deviceinfo": {"deviceSecret": ident.device_secret}}))
    return folder


def of_client(gw, client, path, after=0.0):
    return [r for r in list(gw.requests)
            if r["client"] == client and r["path"] == path and r["time"] >= after and not r["refused"]]


def keep(case, took, bound, lines):
    folder = os.path.join(build_dir(), "test-logs", "demo_exit")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "times.jsonl"), "a") as f:
        f.write(json.dumps({"case": case.name, "exit_s": round(took, 3), "bound_s": bound}) + "\n")
    slug = "".join(c if c.isalnum() else "-" for c in case.name)
    with open(os.path.join(folder, slug + ".log"), "w") as f:
        f.write("\n".join(lines) + "\n")


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_exit_after_sigint_is_bounded(cloud, media, tmp_path, case):
    ident = cloud["idents"][case.name]
    client = ident.product_id + "/" + ident.device_name
    gw, files = cloud["gw"], cloud["files"]
    fronts = {"gw_front": case.gateway, "st_front": case.storage, "mqtt": case.broker}
    for front in fronts:
        cloud[front].mode("pass")
    firmware = bytes((i * 7919 + i // 97) % 256 for i in range(400_000))
    if case.firmware:
        url = files.add("/fw/%s.bin" % ident.device_name, firmware, stall_after=len(firmware) // 2)
        cloud["otas"][case.name].announce(url, FW_VERSION, firmware)
    folder = case_folder(tmp_path, media, case, ident)
    proc = subprocess.Popen([DEMO, "-k", "-d", "./device_info.json", "-c", "./demo_media/demo_media_cfg.ini"],
                            cwd=str(folder), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = LineReader(proc.stdout, "ekora_demo")
    try:
        out.wait(r"online time:", timeout=90)
        # Cloud recording started (its feeder runs once ek_cs_init succeeded).
        out.wait(r"cs_file_stream_proc thread begin", timeout=120)
        for ch in case.channels:
            # A segment of each recording channel went up and was reported: the recording runs.
            wait_for(lambda: any(r["body"].get("ChannelID") == ch for r in of_client(gw, client, "/v1/cs/report")),
                     120, "channel %d reported no segment" % ch)
        if case.firmware:
            ota = cloud["otas"][case.name]
            ota.wait_state("downloading", timeout=90)
            wait_for(lambda: files.requests, 30, "the firmware download began")
        for front, mode in fronts.items():
            cloud[front].mode(*mode.split())
        started = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        rc = proc.wait(timeout=EXIT_DEADLINE_S)
        took = time.monotonic() - started
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for front in fronts:
            cloud[front].mode("pass")
    out.drain()
    bound = EXIT_BOUND_S + upload_wait_s()
    keep(case, took, bound, out.lines)
    assert rc == 0, out.lines[-30:]
    assert any(l == "ekora_demo exit" for l in out.lines), out.lines[-30:]
    assert took <= bound, "exit took %.1f s, more than %.1f s; last lines: %s" % (took, bound, out.lines[-8:])
    if case.firmware:
        # The download cut short by the exit did not fail: nothing of the kind is told to the
        # cloud, and what came is kept with its record, for the next start to resume from.
        failed = [p for p in cloud["otas"][case.name].progress() if p[1] == "fail" and p[0] >= started]
        assert not failed, failed
        fw = folder / "ekora_demo_data" / "firmware"
        assert (fw / (FW_VERSION + ".txt")).exists(), sorted(os.listdir(fw))
        assert (fw / (FW_VERSION + ".tmp")).stat().st_size == len(firmware) // 2
    if case.channels and set(fronts.values()) == {"pass"}:
        # Nothing the recording held is lost: the segment open at the signal is reported, then
        # the recording's span is terminated.
        reports = of_client(gw, client, "/v1/cs/report", after=started)
        terminates = of_client(gw, client, "/v1/cs/terminate", after=started)
        assert reports, "the last segment was not reported"
        assert terminates and terminates[0]["time"] >= reports[-1]["time"], (reports, terminates)
        assert of_client(gw, client, "/v1/cs/event/report", after=started), "the running event was not reported"
