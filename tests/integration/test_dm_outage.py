"""The SDK across broker outages, ek_dm_exit and a new ek_dm_init, against mosquitto (killed by its
pid and started again), the responder (data template, time, firmware announcements, the device
cloud's service topic and the video service topics), the gateway stand-in and a paced firmware
file server. The device runs with AddressSanitizer and LeakSanitizer: a use after free aborts it,
a leak fails its exit.

Each outage cycle has a firmware download reporting progress, an app binding waiting for its
reply and a gateway request held at the gateway in flight when the broker goes; once the outage
is told as long (EK_SYS_DISCONNECT_STATUS; the SDK itself would go on trying) the application
stops the firmware thread and the device model, the broker comes back, ek_dm_init brings the
device online again and every module is used once more. Descriptors and resident memory are read from /proc after each
ek_dm_exit.

The real path waits until the MQTT client's reconnect back-off passes 30 s (about 45 s; no
setting shortens it): EK_OUTAGE_CYCLES of those (default 2) run here, `EK_OUTAGE_CYCLES=20 ctest -R dm_outage` runs
the full twenty. The same cycle without auto-connect, where the first disconnect is final and
the same teardown follows at once, runs twenty times in every run. Runs in a private network
namespace."""
import hashlib
import json
import os
import re

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud.file_server import FileServer
from cloud.gateway import GatewayServer
from cloud.ota_cloud import OtaCloud
from cloud.proc import thread_sanitized
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from cloud_session import broker_session, folder_fixture
from dm_session import online_device, rc, wait_for
from mqtt_probe import broker_host

DEVICE = make_identity("EKTEST0039", "out01")
PID, NAME = DEVICE.product_id, DEVICE.device_name
GATEWAY_PORTS = {True: 18446, False: 18086}
SERVICE_UP = f"$thing/up/service/{PID}/{NAME}"
SERVICE_DOWN = f"$thing/down/service/{PID}/{NAME}"
VIDEO_UP = f"$video/up/service/{PID}/{NAME}"
VIDEO_DOWN = f"$video/down/service/{PID}/{NAME}"
# Paced at 32 KB/s: a download lasts longer than an outage with its reconnect back-off.
FIRMWARE = bytes((i * 7919 + i // 101) % 256 for i in range(2_000_000))
OFFLINE = -1001
REAL_CYCLES = int(os.environ.get("EK_OUTAGE_CYCLES", "2"))
FAST_CYCLES = int(os.environ.get("EK_FAST_CYCLES", "20"))
# After the last ek_dm_exit against the first: the live heap may differ by what a container kept
# of its capacity; the resident size also by what the allocator and the sanitizer keep for
# themselves (thread records, stack traces), its quarantine of freed memory emptied first.
HEAP_SLACK = 4096
RSS_SLACK_KB = 6 * 1024
# Under ThreadSanitizer the resident size measures the sanitizer; the live heap (which it
# counts too) is the bound there.
RSS_BOUNDED = not thread_sanitized()

folder = folder_fixture("dm_outage")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(PID)])


class CloudSide:
    """What answers on the broker for one of its runs: the responder with the data template,
    the time, the firmware service, bind replies written as the cloud writes them ("method" and
    "code", no client token) and replies on the video service topics."""

    def __init__(self, broker, run):
        self.r = Responder(broker, client_id=f"ek-responder-{run}")
        self.tpl = TemplateCloud(self.r, DEVICE)
        self.r.serve_time()
        self.ota = OtaCloud(self.r, DEVICE)
        self.answer_bind = True
        self.bind_requests = []
        self.r.route(SERVICE_UP, self._on_service, qos=0)
        self.r.route(VIDEO_UP, self._on_video, qos=0)

    def _on_service(self, _r, _topic, payload):
        doc = json.loads(payload)
        self.bind_requests.append(doc)
        if self.answer_bind:
            method = doc["method"].replace("_request", "") + "_reply"
            self.r.publish(SERVICE_DOWN, {"method": method, "code": 0}, qos=0)

    def _on_video(self, _r, _topic, payload):
        doc = json.loads(payload)
        self.r.publish(VIDEO_DOWN, {"method": doc["method"] + "Reply", "clientToken": doc["clientToken"],
                                    "code": 0}, qos=0)

    def close(self):
        self.r.close()
        assert not self.r.errors, self.r.errors


class Lab:
    """The broker, the cloud side of its current run, the gateway and the firmware server."""

    def __init__(self, broker, gateway, files):
        self.broker, self.gw, self.fs = broker, gateway, files
        self.runs = 0
        self.side = CloudSide(broker, self.runs)

    def broker_back(self):
        self.side.close()
        self.broker.start()
        self.runs += 1
        self.side = CloudSide(self.broker, self.runs)

    def notices(self):
        return [q for q in self.gw.requests if q["path"] == "/v1/message/send"]


@pytest.fixture
def tls(request):
    """The gateway over HTTPS unless a test asks for plain HTTP."""
    return getattr(request, "param", True)


both_transports = pytest.mark.parametrize("tls", [True, False], ids=["https", "http"], indirect=True)


@pytest.fixture
def lab(folder, tls):
    with broker_session([DEVICE], folder) as b, \
            GatewayServer({PID + "/" + NAME: DEVICE.device_secret}, tls=tls, port=GATEWAY_PORTS[tls]) as gw, \
            FileServer() as fs:
        fs.add("/fw.bin", FIRMWARE, pace_s=0.25, chunk_size=8000)
        lab = Lab(b, gw, fs)
        try:
            yield lab
        finally:
            gw.hold.clear()
            lab.side.close()


def device(folder, store, tls, **options):
    """An online device (a context): it must exit cleanly at the end, and LeakSanitizer fails
    its exit on a leak."""
    return online_device(DEVICE, folder, store, http=0 if tls else 1, **options)


def wait_given_up(p, auto):
    """Through the offline callbacks: reconnecting, then lost for long while the client goes on
    trying (auto-connect), or lost for good up to the end of the connection's thread, which has
    then destroyed the MQTT client."""
    if auto:
        assert p.expect(r"OFFLINE (\d)", timeout=60).group(1) == "0"  # reconnecting
    assert p.expect(r"OFFLINE (\d)", timeout=180).group(1) == "1"  # lost (for long)
    if not auto:
        p.expect(r".*mqtt_msg_proc\(\d+\): mqtt thread \d+ exit code", timeout=60)


def usage(p):
    """(open descriptors, resident kB, live heap bytes) of the device process; the heap is read
    first, which also empties the sanitizer's quarantine of freed memory."""
    heap = rc(p, "heap")
    fds = len(os.listdir(f"/proc/{p.proc.pid}/fd"))
    with open(f"/proc/{p.proc.pid}/status") as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    return fds, rss, heap


def modules_work(p, lab, cycle):
    """Every module answers after the new init: a property report, an app binding, a notice
    through the gateway and a request on the video service topics."""
    side = lab.side
    side.tpl.wait_doc("property", method="get_status", timeout=30)
    assert rc(p, "report temp") == 0
    assert p.expect(r"REPORTED temp (-?\d+)", timeout=30).group(1) == "0"
    side.answer_bind = True
    assert rc(p, f"bind again-{cycle} 20000", timeout=40) == 0
    before = len(lab.notices())
    assert rc(p, "notice 0") == 0
    wait_for(lambda: len(lab.notices()) > before, what="notice after the new init")
    assert rc(p, f"csreq cs-{cycle}") == 0
    assert p.expect(r"CSREPLY (\S+) (\d)", timeout=30).groups() == (f"cs-{cycle}", "0")


def outage(p, lab, cycle, fw_dir, auto):
    """One cycle; the (descriptors, resident kB) after its ek_dm_exit."""
    side = lab.side
    # A firmware download reporting progress.
    side.ota.announce(lab.fs.url("/fw.bin"), f"9.{cycle}.0", FIRMWARE)
    fw = fw_dir / str(cycle)
    fw.mkdir()
    assert rc(p, f"otainit {fw} 1.0.0") == 0
    wait_for(lambda: any(s[1] == "downloading" and int(s[2] or 0) >= 1 for s in side.ota.progress()),
             timeout=60, what="download progress")
    # An app binding waiting for its reply.
    side.answer_bind = False
    seen = len(side.bind_requests)
    assert rc(p, f"bindasync pending-{cycle} 600000") == 0
    wait_for(lambda: len(side.bind_requests) > seen, what="bind request")
    # A gateway request held at the gateway.
    lab.gw.hold.set()
    before = len(lab.notices())
    assert rc(p, "notice 0") == 0
    wait_for(lambda: len(lab.notices()) > before, what="notice at the gateway")

    lab.broker.kill()
    wait_given_up(p, auto)
    if not auto:
        # The binding's client went with the connection.
        assert int(p.expect(r"BOUND (-?\d+)", timeout=30).group(1)) != 0
    # Offline, nothing can be reported.
    assert rc(p, "otaprogress 2") == OFFLINE
    assert rc(p, "otaexit", timeout=60) == 0
    assert rc(p, "dmexit", timeout=60) == 0
    if auto:
        # The client lived on through the outage and the binding waited for it: ek_dm_exit ends it.
        assert int(p.expect(r"BOUND (-?\d+)", timeout=30).group(1)) != 0
    after = usage(p)
    lab.gw.hold.clear()

    lab.broker_back()
    assert rc(p, "dminit") == 0
    p.expect(r"ONLINE (\d+)", timeout=60)
    modules_work(p, lab, cycle)
    return after


def run_cycles(folder, tmp_path, lab, tls, cycles, auto):
    fw_dir = tmp_path / "fw"
    fw_dir.mkdir()
    with device(folder, tmp_path, tls, auto=auto) as p:
        used = [outage(p, lab, i, fw_dir, auto) for i in range(cycles)]
        # The firmware thread too, after the last new init.
        side = lab.side
        side.ota.announce(lab.fs.url("/fw.bin"), "9.9.9", FIRMWARE)
        (fw_dir / "last").mkdir()
        assert rc(p, f"otainit {fw_dir / 'last'} 1.0.0") == 0
        wait_for(lambda: any(s[1] == "downloading" and int(s[2] or 0) >= 1 for s in side.ota.progress()),
                 timeout=60, what="download progress after the last init")
        assert rc(p, "otaexit", timeout=60) == 0
    with open(os.path.join(folder, "usage.txt"), "w") as f:
        f.writelines(f"{i} fds={fds} rss_kb={rss} heap={heap}\n" for i, (fds, rss, heap) in enumerate(used))
    (fds0, rss0, heap0), (fds_n, rss_n, heap_n) = used[0], used[-1]
    assert fds_n == fds0, used
    assert heap_n - heap0 <= HEAP_SLACK, used
    assert not RSS_BOUNDED or rss_n - rss0 <= RSS_SLACK_KB, used


def test_outage_cycles_past_the_reconnect_back_off(folder, tmp_path, lab, tls):
    run_cycles(folder, tmp_path, lab, tls, REAL_CYCLES, auto=1)


@pytest.mark.parametrize("tls", [False], ids=["http"], indirect=True)
def test_outage_cycles_without_auto_connect(folder, tmp_path, lab, tls):
    run_cycles(folder, tmp_path, lab, tls, FAST_CYCLES, auto=0)


def test_firmware_progress_after_the_connection_was_given_up(folder, tmp_path, lab, tls):
    # The firmware was handed over and the application reports its installation after the
    # connection (and with it the MQTT client) is gone.
    side = lab.side
    fs_url = lab.fs.add("/small.bin", FIRMWARE[:20_000])
    side.ota.announce(fs_url, "3.0.0", FIRMWARE[:20_000])
    fw = tmp_path / "fw"
    fw.mkdir()
    with device(folder, tmp_path, tls, auto=0) as p:
        assert rc(p, f"otainit {fw} 1.0.0") == 0
        p.expect(r"FIRMWARE (\S+) (\d+)", timeout=90)
        assert hashlib.md5((fw / "3.0.0.bin").read_bytes()).hexdigest() == hashlib.md5(FIRMWARE[:20_000]).hexdigest()
        lab.broker.kill()
        wait_given_up(p, False)
        for kind in (0, 2, 3):  # write flash, success, failure
            assert rc(p, f"otaprogress {kind}") == OFFLINE
        assert rc(p, "otaexit", timeout=60) == 0
        assert rc(p, "dmexit", timeout=60) == 0


def test_a_second_init_is_refused_and_changes_nothing(folder, tmp_path, lab, tls):
    with device(folder, tmp_path, tls) as p:
        side = lab.side
        side.tpl.wait_doc("property", method="get_status", timeout=30)
        assert rc(p, "dminit") == -203
        # The model, its bindings and its reports are those of the running init.
        assert rc(p, "settemp 31") == 0
        assert rc(p, "report temp") == 0
        assert p.expect(r"REPORTED temp (-?\d+)", timeout=30).group(1) == "0"
        side.tpl.wait_doc("property", method="report", where=lambda d: d["params"] == {"temp": 31}, timeout=30)
        token = side.tpl.send_control({"brightness": 42})
        assert p.expect(r"WRITE brightness (\d+)", timeout=30).group(1) == "42"
        side.tpl.wait_doc("property", method="control_reply", clientToken=token, timeout=30)
        assert rc(p, "report temp") == 0
        assert p.expect(r"REPORTED temp (-?\d+)", timeout=30).group(1) == "0"


@both_transports
def test_exit_ends_the_gateway_requests_in_flight(folder, tmp_path, lab, tls):
    with device(folder, tmp_path, tls) as p:
        assert rc(p, "dmexit", timeout=60) == 0
        idle = usage(p)[0]
        for round_ in range(3):
            assert rc(p, "dminit") == 0
            p.expect(r"ONLINE (\d+)", timeout=60)
            lab.gw.hold.set()
            before = len(lab.notices())
            assert rc(p, "notice 0") == 0 and rc(p, "notice 700") == 0
            wait_for(lambda: len(lab.notices()) >= before + 2, what="notices at the gateway")
            assert rc(p, "dmexit", timeout=60) == 0
            # Nothing of the requests stays: their sockets are closed (and their memory freed:
            # LeakSanitizer checks that at the exit).
            assert usage(p)[0] == idle, round_
            lab.gw.hold.clear()
        assert rc(p, "dminit") == 0
        p.expect(r"ONLINE (\d+)", timeout=60)
