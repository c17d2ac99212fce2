"""The SDK's firmware update thread against a cloud that fails and a thin link: mosquitto, the
responder playing the firmware service and the local file server. A firmware over a 2 KiB/s link
arrives in one request (each read keeps what came); a refused version answer, or one without a
code, is reported again and blocks no announcement; a broker killed by its pid and started
again leaves the thread alive, and the firmware announced after the session's return is fetched
and handed over once. Runs in a private network namespace."""
import hashlib
import os

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud.file_server import FileServer
from cloud.gateway import GatewayServer
from cloud.ota_cloud import OtaCloud
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from cloud_session import broker_session, folder_fixture
from dm_session import GATEWAY_PORT, dm_cloud, online_device, rc, wait_for
from fw_requests import gets, md5sum
from mqtt_probe import broker_host

DEVICE = make_identity("EKTEST0044", "otaf1")
VERSION = "2.0.0"

folder = folder_fixture("ota_faults")


def image(size, salt):
    return bytes((i * 7919 + i // 97 + salt) % 256 for i in range(size))


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(DEVICE.product_id)])


@pytest.fixture
def fw_dir(tmp_path):
    d = tmp_path / "fw"
    d.mkdir()
    return d


def handed(p, fw_dir, data, timeout):
    path, size = p.expect(r"FIRMWARE (\S+) (\d+)", timeout=timeout).groups()
    assert (path, int(size)) == (str(fw_dir / (VERSION + ".bin")), len(data))
    assert md5sum(path) == hashlib.md5(data).hexdigest()
    assert sorted(os.listdir(fw_dir)) == [VERSION + ".bin"]


def test_firmware_over_a_thin_link_arrives_in_one_request(folder, tmp_path, fw_dir):
    # 2 KiB/s: each of the thread's reads takes a fraction of its buffer before its time runs out.
    # EK_OTA_THIN_RATE=1024 EK_OTA_THIN_SIZE=<bytes> runs a longer one by hand.
    rate = int(os.environ.get("EK_OTA_THIN_RATE", "2048"))
    data = image(int(os.environ.get("EK_OTA_THIN_SIZE", "48000")), 1)
    with dm_cloud(DEVICE, folder) as (_b, r, _gw), FileServer() as fs:
        ota = OtaCloud(r, DEVICE)
        ota.announce(fs.add("/fw.bin", data, rate_bps=rate), VERSION, data)
        with online_device(DEVICE, folder, tmp_path) as p:
            assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
            handed(p, fw_dir, data, timeout=240 + 3 * len(data) / rate)
            # Never started over: the offset moved with every read.
            assert gets(fs) == [0]
            assert not [s for s in ota.progress() if s[1] == "fail"]
            ota.update = None
            assert rc(p, "otaexit", timeout=60) == 0


@pytest.mark.parametrize("answer", ["1", None], ids=["refused", "without_result_code"])
def test_a_refused_version_answer_is_reported_again_and_blocks_nothing(folder, tmp_path, fw_dir, answer):
    data = image(30_000, 2)
    with dm_cloud(DEVICE, folder) as (_b, r, _gw), FileServer() as fs:
        ota = OtaCloud(r, DEVICE, version_result=answer)
        url = fs.add("/fw.bin", data)
        with online_device(DEVICE, folder, tmp_path) as p:
            assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
            # Refused again and again: the device reports again, backing off.
            wait_for(lambda: len(ota.versions()) >= 3, timeout=60, what="three version reports")
            # An announcement after a refusal is taken at once.
            ota.announce(url, VERSION, data)
            ota.r.publish(ota.down, ota.update, qos=1)
            handed(p, fw_dir, data, timeout=90)
            assert gets(fs) == [0]
            # The cloud comes round: its answer is good and a later firmware goes through.
            ota.update = None
            ota.version_result = "0"
            assert rc(p, "otarelease") == 0
            assert set(ota.versions()) == {"1.0.0"}
            assert rc(p, "otaexit", timeout=60) == 0


class CloudRun:
    """What answers on the broker for one of its runs: template, time and firmware service."""

    def __init__(self, broker, run):
        self.r = Responder(broker, client_id=f"ek-ota-responder-{run}")
        TemplateCloud(self.r, DEVICE)
        self.r.serve_time()
        self.ota = OtaCloud(self.r, DEVICE)

    def close(self):
        self.r.close()
        assert not self.r.errors, self.r.errors


def test_the_thread_lives_through_a_broker_outage(folder, tmp_path, fw_dir):
    data = image(40_000, 3)
    with broker_session([DEVICE], folder) as b, \
            GatewayServer({DEVICE.product_id + "/" + DEVICE.device_name: DEVICE.device_secret}, tls=True,
                          port=GATEWAY_PORT), \
            FileServer() as fs:
        url = fs.add("/fw.bin", data)
        side = CloudRun(b, 0)
        try:
            with online_device(DEVICE, folder, tmp_path) as p:
                assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
                wait_for(lambda: side.ota.versions() == ["1.0.0"], timeout=60, what="first version report")
                # The broker goes (killed by its pid) and comes back after the device noticed.
                side.close()
                b.kill()
                assert p.expect(r"OFFLINE (\d)", timeout=60).group(1) == "0"  # reconnecting
                p.expect(r".*firmware update waits for the MQTT session", timeout=60)
                b.start()
                side = CloudRun(b, 1)
                side.ota.announce(url, VERSION, data)
                p.expect(r"ONLINE (\d+)", timeout=180)
                # After the session's return the thread reports again and takes the announcement.
                handed(p, fw_dir, data, timeout=120)
                assert side.ota.versions()[:1] == ["1.0.0"]
                assert gets(fs) == [0]
                side.ota.update = None
                assert rc(p, "otarelease") == 0
                assert rc(p, "otaexit", timeout=60) == 0
                # Handed over once.
                assert [l for l in list(p.lines) if isinstance(l, str) and l.startswith("FIRMWARE ")] == \
                    [f"FIRMWARE {fw_dir / (VERSION + '.bin')} {len(data)}"]
        finally:
            side.close()
