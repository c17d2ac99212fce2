"""Firmware update over MQTT against mosquitto over TLS-PSK, a responder that
plays the cloud's firmware service, and the local firmware file server (Range,
206): the device reports its version, gets the announcement, fetches the
firmware in pieces, checks its MD5 and reports downloading (at most once a
second), burning and done; a wrong MD5 and a missing file are reported as
failures; a download cut in the middle resumes from its offset. Runs in a
private network namespace (the broker takes the settings' fixed TLS port)."""
import datetime
import hashlib
import re
import time

import pytest

from cloud.broker import make_identity
from cloud.file_server import FileServer
from cloud.ota_cloud import OtaCloud
from cloud_session import cloud_fixture, folder_fixture, private_network_fixture, probe_session

DEVICE = make_identity("EKTEST0004", "ota01")
FIRMWARE = bytes((i * 131 + i // 251) % 256 for i in range(40_000))
SECRET = "SIGxSECRETx42"  # the URL's credentials: never in the device's log

private_network = private_network_fixture(DEVICE)
folder = folder_fixture("ota")
ota = cloud_fixture(DEVICE, OtaCloud, name="ota")


@pytest.fixture(params=[False, True], ids=["http", "https"])
def files(request):
    with FileServer(tls=request.param) as fs:
        yield fs


@pytest.fixture
def plain_files():
    with FileServer() as fs:
        yield fs


@pytest.fixture
def device(folder, ota):
    with probe_session(DEVICE, folder, program="dt_probe", mode="ota") as p:
        yield p
    with open(p.log_path, errors="replace") as f:
        assert SECRET not in f.read()


def report_send_times(log_path):
    """Seconds (the device's clock) at which the device published each OTA report, from its debug log."""
    rx = re.compile(r"^\w+\|\w+\|(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\|.*publish .*topicName=\$ota/report/")
    with open(log_path, errors="replace") as f:
        stamps = [m.group(1) for m in map(rx.match, f) if m]
    return [datetime.datetime.strptime(t, "%Y-%m-%d %H:%M:%S.%f").timestamp() for t in stamps]


def ranges(fs, path):
    return [h.get("Range") for method, p, h in fs.requests if method == "GET" and p.split("?")[0] == path]


def wall_clock_offset():
    return time.time() - time.monotonic()


def test_firmware_is_fetched_in_pieces_checked_and_reported(device, ota, files):
    # The device's log is stamped with the wall clock, which the machine may step
    # meanwhile; its report interval runs on the monotonic clock.
    offset = wall_clock_offset()
    url = files.add("/fw/2.0.0.bin", FIRMWARE) + "?sign=" + SECRET
    ota.announce(url, "2.0.0", FIRMWARE)
    device.send("ota 1.0.0 2049 1 10")
    assert device.expect(r"OTA_ANNOUNCED (.*)$").group(1) == f"2.0.0 {len(FIRMWARE)}"
    assert device.expect(r"OTA_START (.*)$").group(1) == "0 0"
    assert device.expect(r"OTA_CHECK (.*)$", timeout=30).group(1) == f"0 1 {len(FIRMWARE)}"
    done = device.expect(r"OTA_DONE (\S+) (\S+)").groups()
    assert int(done[0]) >= 0 and bytes.fromhex(done[1]) == FIRMWARE
    assert device.expect(r"OTA_END (\d)").group(1) == "1"
    ota.wait_state("done")
    assert ota.versions() == ["1.0.0"]
    assert ranges(files, "/fw/2.0.0.bin") == [f"bytes=0-{len(FIRMWARE)}"]

    reports = ota.progress()
    states = [p[1] for p in reports]
    assert states[-2:] == ["burning", "done"] and set(states[:-2]) == {"downloading"}
    downloading = [p for p in reports if p[1] == "downloading"]
    percents = [int(p[2]) for p in downloading]
    assert percents[0] == 0 and percents[-1] == 100 and percents.count(100) == 1
    assert percents == sorted(percents) and len(percents) >= 3  # some progress between
    # At most once a second, apart from the final 100, on the device's own clock: the
    # progress reports are the device's last OTA publications.
    sent = report_send_times(device.log_path)[-len(reports):]
    assert len(sent) == len(reports)
    sent_downloading = [t for t, p in zip(sent, reports) if p[1] == "downloading"]
    gaps = [b - a for a, b in zip(sent_downloading[:-1], sent_downloading[1:-1])]
    stepped = abs(wall_clock_offset() - offset)
    assert all(g >= 0.998 - stepped for g in gaps), (gaps, stepped)  # the stamps are whole milliseconds
    assert all(p[4] == "2.0.0" and p[3] == "0" for p in reports)


def test_wrong_md5_is_reported_as_a_failure(device, ota, plain_files):
    url = plain_files.add("/fw.bin", FIRMWARE)
    ota.announce(url, "2.0.1", FIRMWARE, md5=hashlib.md5(b"other").hexdigest())
    device.send("ota 1.0.0 8193 1 10")
    assert device.expect(r"OTA_CHECK (.*)$", timeout=30).group(1) == f"0 0 {len(FIRMWARE)}"
    assert device.expect(r"OTA_END (\d)").group(1) == "0"
    assert ota.wait_state("fail", result_code="-4")[4] == "2.0.1"
    assert not [p for p in ota.progress() if p[1] in ("burning", "done")]


def test_upper_case_md5_never_matches(device, ota, plain_files):
    url = plain_files.add("/fw.bin", FIRMWARE)
    ota.announce(url, "2.0.2", FIRMWARE, md5=hashlib.md5(FIRMWARE).hexdigest().upper())
    device.send("ota 1.0.0 8193 1 10")
    assert device.expect(r"OTA_CHECK (.*)$", timeout=30).group(1) == f"0 0 {len(FIRMWARE)}"
    ota.wait_state("fail", result_code="-4")


def test_missing_file_is_reported_as_a_failure(device, ota, plain_files):
    ota.announce(plain_files.url("/nothing.bin"), "2.0.3", FIRMWARE)
    device.send("ota 1.0.0 2049 1 10")
    assert device.expect(r"OTA_FETCH_FAIL (\S+) (\S+)", timeout=30).groups() == ("-6", "0")
    assert device.expect(r"OTA_END (\d)").group(1) == "0"
    ota.wait_state("fail", result_code="-2")  # file not found
    ota.wait_state("fail", result_code="-5")  # and the attempt as a whole


def test_cut_download_resumes_from_its_offset(device, ota, plain_files):
    # The first answer breaks off after 25000 bytes; the rest (from the offset) is shorter and whole.
    url = plain_files.add("/fw.bin", FIRMWARE, cut_after=25_000)
    ota.announce(url, "2.1.0", FIRMWARE)
    device.send("ota 1.0.0 2049 3 10")
    rc, have = device.expect(r"OTA_FETCH_FAIL (\S+) (\S+)", timeout=30).groups()
    have = int(have)
    assert int(rc) < 0 and 15_000 < have <= 25_000
    assert device.expect(r"OTA_START (.*)$").group(1) == f"{have} 0"
    assert device.expect(r"OTA_CHECK (.*)$", timeout=30).group(1) == f"0 1 {len(FIRMWARE)}"
    assert bytes.fromhex(device.expect(r"OTA_DONE \S+ (\S+)").group(1)) == FIRMWARE
    assert device.expect(r"OTA_END (\d)").group(1) == "1"
    assert ranges(plain_files, "/fw.bin") == [f"bytes=0-{len(FIRMWARE)}", f"bytes={have}-{len(FIRMWARE)}"]
    ota.wait_state("done")
    # The resumed download sends no second download-begin report.
    assert [p[2] for p in ota.progress() if p[1] == "downloading"].count("0") == 1
    assert ota.versions() == ["1.0.0", "1.0.0"]


def test_backup_url_is_taken_when_asked(device, ota, plain_files):
    good = plain_files.add("/backup.bin", FIRMWARE)
    ota.announce(plain_files.url("/gone.bin"), "2.2.0", FIRMWARE, url2=good)
    device.send("ota 1.0.0 8193 1 10 backup=1")
    assert device.expect(r"OTA_END (\d)", timeout=30).group(1) == "1"
    assert ranges(plain_files, "/backup.bin") and not ranges(plain_files, "/gone.bin")


@pytest.mark.parametrize("change", [{"size": 0}, {"md5": None}, {"size": 2**32}])
def test_update_without_usable_parameters_is_ignored(device, ota, plain_files, change):
    url = plain_files.add("/fw.bin", FIRMWARE)
    if change.get("md5", "") is None:
        ota.announce(url, "2.3.0", FIRMWARE)
        del ota.update["md5sum"]
    else:
        ota.announce(url, "2.3.0", FIRMWARE, **change)
    device.send("ota 1.0.0 2049 1 2")
    assert device.expect(r"OTA_NO_UPDATE", timeout=10)
    assert device.expect(r"OTA_END (\d)").group(1) == "0"
    assert not ranges(plain_files, "/fw.bin")


def test_version_of_33_characters_is_not_reported(device, ota):
    device.send("ota " + "9" * 33 + " 2049 1 1")
    assert device.expect(r"OTA_VERSION (\S+)").group(1) == "-1001"
    assert device.expect(r"OTA_END (\d)", timeout=10).group(1) == "0"
    assert ota.versions() == []


def test_bytes_past_the_announced_size_are_not_taken(device, ota, plain_files):
    # The range asks up to the announced size as its last position: one byte more than announced.
    size = 30_000
    url = plain_files.add("/longer.bin", FIRMWARE)
    ota.announce(url, "2.4.0", FIRMWARE[:size], size=size)
    device.send("ota 1.0.0 4097 1 10")
    assert device.expect(r"OTA_CHECK (.*)$", timeout=30).group(1) == f"0 1 {size}"
    assert bytes.fromhex(device.expect(r"OTA_DONE \S+ (\S+)").group(1)) == FIRMWARE[:size]
    ota.wait_state("done")
    assert [p[2] for p in ota.progress() if p[1] == "downloading"].count("100") == 1
