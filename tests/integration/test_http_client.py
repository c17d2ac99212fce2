"""The HTTP client against the local cloud's file server, over HTTP and HTTPS."""
import os
import subprocess

import pytest

from cloud.file_server import FileServer, parse_range
from cloud.proc import ca_dir
from device_probe import probe

DATA = bytes((i * 7 + i // 256) % 256 for i in range(100_000))


@pytest.fixture(params=[False, True], ids=["http", "https"])
def server(request):
    with FileServer(tls=request.param) as fs:
        fs.add("/data.bin", DATA)
        fs.add("/chunked.bin", DATA, chunked=True, chunk_size=777)
        for status in (403, 404, 416, 500, 503):
            fs.add("/status/%d" % status, status=status)
        fs.add("/cut.bin", DATA, cut_after=5000)
        fs.add("/stall.bin", DATA, stall_after=5000)
        yield fs


def ca_args(fs):
    return ["--ca", os.path.join(ca_dir(), "ca.pem")] if fs.tls else []


@pytest.mark.parametrize("path", ["/data.bin", "/chunked.bin"])
@pytest.mark.parametrize("buf", [100, 1024, 200_000])
def test_whole_body_arrives_in_pieces(server, tmp_path, path, buf):
    out = tmp_path / "body"
    r = probe("get", server.url(path), "--buf", buf, "--out", out, *ca_args(server))
    assert r["rc"] == 0 and r["code"] == 200
    assert out.read_bytes() == DATA
    assert r["counted"] == len(DATA)
    assert r["calls"] == max(1, -(-len(DATA) // (buf - 1)))


@pytest.mark.parametrize("status,rc", [(403, -9), (404, -10), (416, -4), (500, -4), (503, -4)])
def test_error_statuses_fail(server, status, rc):
    r = probe("get", server.url("/status/%d" % status), *ca_args(server))
    assert (r["rc"], r["code"]) == (rc, status)


def test_unknown_path_is_not_found(server):
    assert probe("get", server.url("/nothing"), *ca_args(server))["rc"] == -10


def test_cut_connection_and_stalled_body_fail(server, tmp_path):
    assert probe("get", server.url("/cut.bin"), *ca_args(server))["rc"] == -3
    r = probe("get", server.url("/stall.bin"), "--timeout", 500, *ca_args(server))
    assert r["rc"] == -11


def test_https_without_the_right_ca_is_refused(tmp_path):
    with FileServer(tls=True) as fs:
        fs.add("/x", b"secret")
        other = tmp_path / "other.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=Other CA", "-keyout", str(tmp_path / "k"), "-out", str(other)],
                       check=True, capture_output=True)
        r = probe("get", fs.url("/x"), "--ca", other)
        assert r["rc"] == -8
        assert "Unable to verify the server's certificate" in r["log"]
        assert fs.requests == []


def test_file_server_ranges_match_curl(tmp_path):
    """The stand-in's Range answers are those a standard client expects."""
    with FileServer() as fs:
        fs.add("/data.bin", DATA)
        for rng, want in [("10-19", DATA[10:20]), ("99990-200000", DATA[99990:]), ("-5", DATA[-5:])]:
            out = tmp_path / "c"
            res = subprocess.run(["curl", "-sS", "-o", str(out), "-w", "%{http_code}", "-r", rng, fs.url("/data.bin")],
                                 capture_output=True, timeout=10)
            assert res.stdout == b"206" and out.read_bytes() == want
        res = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-r", "100000-",
                              fs.url("/data.bin")], capture_output=True, timeout=10)
        assert res.stdout == b"416"
    assert parse_range("bytes=5-", 10) == (5, 9)
    assert parse_range("bytes=10-12", 10) is None
