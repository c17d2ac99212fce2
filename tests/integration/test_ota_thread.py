"""The SDK's firmware update thread against mosquitto, the responder announcing a firmware and
the local file server (Range, 206): a device killed mid-download resumes from its progress
record after a restart and ends with the announced MD5; a firmware reported installed is the
version still reported as running afterwards (the camera runs it until it restarts) and is not fetched again; the progress record and partial file left on disk
decide where a download starts; an announced version that cannot name a file in
the download folder is refused. Runs in a private network namespace."""
import hashlib
import json
import os
import re

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud.file_server import FileServer, Route
from cloud.ota_cloud import OtaCloud
from cloud_session import folder_fixture
from dm_session import dm_cloud, keep_output, online_device, rc, start_online, stop, wait_for
from fw_requests import gets, md5sum
from mqtt_probe import broker_host

DEVICE = make_identity("EKTEST0021", "ota21")
FIRMWARE = bytes((i * 7919 + i // 97) % 256 for i in range(100_000))
FW_MD5 = hashlib.md5(FIRMWARE).hexdigest()
VERSION = "2.0.0"

folder = folder_fixture("ota_thread")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(DEVICE.product_id)])


@pytest.fixture
def cloud(folder):
    with dm_cloud(DEVICE, folder) as (_b, r, _gw), FileServer() as fs:
        yield OtaCloud(r, DEVICE), fs


@pytest.fixture
def fw_dir(tmp_path):
    d = tmp_path / "fw"
    d.mkdir()
    return d


def record(version, size):
    """The progress record as the device writes it: 128 bytes, zero padded."""
    text = json.dumps({"version": version, "downloaded_size": size}, separators=(", ", ":")).encode()
    return text + b"\0" * (128 - len(text))


def recorded_size(fw_dir):
    try:
        data = (fw_dir / (VERSION + ".txt")).read_bytes()
        return json.loads(data.rstrip(b"\0"))["downloaded_size"]
    except (FileNotFoundError, ValueError, KeyError):
        return None


def finish(device, fw_dir, ota):
    """Waits for the firmware handed to the application and checks it and the folder."""
    path, size = device.expect(r"FIRMWARE (\S+) (\d+)", timeout=90).groups()
    assert (path, int(size)) == (str(fw_dir / (VERSION + ".bin")), len(FIRMWARE))
    assert md5sum(path) == FW_MD5
    assert sorted(os.listdir(fw_dir)) == [VERSION + ".bin"]
    ota.update = None  # the firmware was handed over: no further announcements


def test_killed_mid_download_resumes_from_the_recorded_offset(folder, tmp_path, fw_dir, cloud):
    ota, fs = cloud
    # The server goes silent after a part of each answer, so the download is in progress.
    url = fs.add("/fw.bin", FIRMWARE, stall_after=30_000)
    ota.announce(url, VERSION, FIRMWARE)
    p = start_online(DEVICE, folder, tmp_path)
    try:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        wait_for(lambda: (recorded_size(fw_dir) or 0) > 0, timeout=60, what="progress record")
    finally:
        p.proc.kill()  # SIGKILL to the device's own pid, in the middle of the download
        p.proc.wait(timeout=30)
        keep_output(p, folder)
    offset = recorded_size(fw_dir)
    assert 0 < offset < len(FIRMWARE)
    assert gets(fs)[0] == 0

    fs.routes["/fw.bin"] = Route(data=FIRMWARE)
    before = len(gets(fs))
    with online_device(DEVICE, folder, tmp_path) as p:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        finish(p, fw_dir, ota)
        assert gets(fs)[before] == offset
        # The application reports the installation: "burning" once, then done.
        assert [rc(p, "otaprogress 0") for _ in range(3)] == [0, 0, 0]
        assert rc(p, "otaprogress 1") == 0
        assert rc(p, "otaprogress 2") == 0
        assert ota.wait_state("done")[4] == VERSION
        assert [s[1] for s in ota.progress()].count("burning") == 1
        assert rc(p, "otaprogress 4") == -803
        assert rc(p, "otaexit", timeout=60) == 0


def test_the_reported_version_stays_the_running_one_after_the_install(folder, tmp_path, fw_dir, cloud):
    ota, fs = cloud
    ota.announce(fs.add("/fw.bin", FIRMWARE), VERSION, FIRMWARE)
    with online_device(DEVICE, folder, tmp_path) as p:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        assert p.expect(r"FIRMWARE (\S+) (\d+)", timeout=90).group(1) == str(fw_dir / (VERSION + ".bin"))
        # Installed and reported from inside the firmware callback, as a camera does; it runs
        # 1.0.0 until it restarts into the new firmware, and a rollback must find the cloud told so.
        assert rc(p, "otaprogress 2") == 0
        assert rc(p, "otarelease") == 0
        # The cloud announces the firmware again after the next report; it was handed over, so
        # it is not fetched again.
        p.expect(rf".*FW version {re.escape(VERSION)} announced again: not fetched", timeout=60)
        assert ota.versions()[:2] == ["1.0.0", "1.0.0"]
        assert set(ota.versions()) == {"1.0.0"}
        assert [s[1] for s in ota.progress()][-1] == "done"
        assert len(gets(fs)) == 1
        assert sorted(os.listdir(fw_dir)) == [VERSION + ".bin"]
        assert rc(p, "otaexit", timeout=60) == 0


# name, files left on disk (name -> bytes), the first byte asked for (None: nothing fetched)
def _files(tmp, rec):
    return {VERSION + ".tmp": tmp, VERSION + ".txt": rec}


RESUME_CASES = [
    # Bytes written after the last record (the device died in between) are overwritten.
    ("partial_longer_than_record", _files(FIRMWARE[:20_000] + b"\xff" * 5_000, record(VERSION, 20_000)),
     20_000),
    ("record_of_another_version", _files(FIRMWARE[:20_000], record("1.5.0", 20_000)), 0),
    ("partial_shorter_than_record", _files(FIRMWARE[:10_000], record(VERSION, 20_000)), 0),
    ("record_beyond_announced_size", _files(FIRMWARE, record(VERSION, len(FIRMWARE) + 1)), 0),
    ("record_without_size", _files(FIRMWARE[:20_000], record(VERSION, 0)), 0),
    ("complete_before_restart", _files(FIRMWARE, record(VERSION, len(FIRMWARE))), None),
    # A complete but wrong file fails its check once; the retry downloads it again from 0.
    ("complete_but_corrupt", _files(b"\0" * len(FIRMWARE), record(VERSION, len(FIRMWARE))), 0),
]


@pytest.mark.parametrize("name,files,first_range", RESUME_CASES, ids=[c[0] for c in RESUME_CASES])
def test_files_on_disk_decide_where_the_download_starts(folder, tmp_path, fw_dir, cloud, name, files, first_range):
    ota, fs = cloud
    for fname, data in files.items():
        (fw_dir / fname).write_bytes(data)
    ota.announce(fs.add("/fw.bin", FIRMWARE), VERSION, FIRMWARE)
    with online_device(DEVICE, folder, tmp_path) as p:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        finish(p, fw_dir, ota)
        requests = gets(fs)
        assert (requests[:1] or [None])[0] == first_range
        if name == "complete_but_corrupt":
            assert ota.wait_state("fail")[4] == VERSION
        assert rc(p, "otaexit", timeout=60) == 0


def test_a_version_that_cannot_name_a_file_is_refused(folder, tmp_path, fw_dir, cloud):
    ota, fs = cloud
    url = fs.add("/fw.bin", FIRMWARE)
    versions = ["../evil", "a/b", "..", ".hidden", "bad\nname", 'q"uote']
    # Announced before the thread's first report, which the stand-in answers with it.
    ota.announce(url, versions[0], FIRMWARE)
    with online_device(DEVICE, folder, tmp_path) as p:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        for version in versions:
            seen = len(ota.progress()) if version != versions[0] else 0
            ota.announce(url, version, FIRMWARE)
            wait_for(lambda: any(s[1] == "fail" and s[4] == version for s in ota.progress()[seen:]),
                     timeout=60, what=f"failure report for {version!r}")
        ota.update = None
        assert rc(p, "otaexit", timeout=60) == 0
    assert gets(fs) == []
    assert os.listdir(fw_dir) == []
    assert not [n for n in os.listdir(tmp_path) if n.startswith("evil")]


def test_a_second_thread_is_refused_until_exit(folder, tmp_path, fw_dir, cloud):
    with online_device(DEVICE, folder, tmp_path) as p:
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0
        assert rc(p, f"otainit {fw_dir} 1.0.0") == -802
        assert rc(p, "otaexit", timeout=60) == 0
        assert rc(p, f"otainit {fw_dir} 1.0.0") == 0  # after an exit it starts again
        assert rc(p, "otaexit", timeout=60) == 0
