"""URL download (ranged, in pieces) and upload against the local cloud's file server."""
import pytest

from cloud.file_server import FileServer
from device_probe import probe

DATA = bytes((i * 13 + i // 512) % 256 for i in range(60_000))


@pytest.fixture
def plain():
    with FileServer() as fs:
        fs.add("/fw.bin", DATA)
        fs.add("/fw-chunked.bin", DATA, chunked=True, chunk_size=1500)
        fs.add("/gone", status=404)
        yield fs


@pytest.fixture
def tls():
    with FileServer(tls=True) as fs:
        fs.add("/fw.bin", DATA)
        yield fs


def range_header(fs):
    return [h.get("Range") for m, p, h in fs.requests if m == "GET"][-1]


@pytest.mark.parametrize("path", ["/fw.bin", "/fw-chunked.bin"])
@pytest.mark.parametrize("buf", [64, 1000, 4097])
def test_ranged_download_in_pieces(plain, tmp_path, path, buf):
    out = tmp_path / "piece"
    r = probe("download", plain.url(path), 1024, 4096, "--buf", buf, "--out", out)
    assert r["rc"] == 0
    assert range_header(plain) == "bytes=1024-4096"  # both numbers as given
    want = DATA[1024:4097]
    assert out.read_bytes() == want
    # every fetch but the last filled the buffer (its size - 1 bytes, room for the terminator)
    assert r["fetches"] == max(1, -(-len(want) // (buf - 1)))


def test_download_of_the_file_tail_and_past_it(plain, tmp_path):
    out = tmp_path / "tail"
    assert probe("download", plain.url("/fw.bin"), len(DATA) - 10, len(DATA), "--out", out)["rc"] == 0
    assert out.read_bytes() == DATA[-10:]
    assert probe("download", plain.url("/fw.bin"), len(DATA), len(DATA) + 5)["rc"] == -4  # 416
    assert probe("download", plain.url("/gone"), 0, 10)["rc"] == -10


def test_https_url_goes_over_tls_only_when_enabled(plain, tls, tmp_path):
    out = tmp_path / "fw"
    assert probe("download", tls.url("/fw.bin"), 0, len(DATA), "--https", "--out", out)["rc"] == 0
    assert out.read_bytes() == DATA
    # Without HTTPS the same scheme is fetched in the clear: a TLS server cannot answer it...
    assert probe("download", tls.url("/fw.bin"), 0, 10, "--timeout", 1)["rc"] < 0
    # ...and a plain one does.
    url = plain.url("/fw.bin").replace("http://", "https://")
    assert probe("download", url, 0, 9, "--out", out)["rc"] == 0
    assert out.read_bytes() == DATA[:10]


@pytest.mark.parametrize("method", ["put", "post"])
@pytest.mark.parametrize("secure", [False, True], ids=["http", "https"])
def test_upload_sends_the_body_and_reads_the_answer(tmp_path, method, secure):
    body = bytes(range(256)) * 300
    src = tmp_path / "pic.jpg"
    src.write_bytes(body)
    with FileServer(tls=secure) as fs:
        fs.add("/up/pic.jpg", upload_reply=b"stored")
        r = probe("upload", fs.url("/up/pic.jpg"), src, *(["--post"] if method == "post" else []))
        assert (r["rc"], r["code"], r["reply"]) == (0, 200, "stored")
        assert fs.uploads["/up/pic.jpg"] == body
        m, _, headers = fs.requests[-1]
        assert m == method.upper()
        assert headers["Content-Type"] == "image/jpeg" and headers["Content-Length"] == str(len(body))


def test_upload_refused_by_the_server(tmp_path):
    src = tmp_path / "pic.jpg"
    src.write_bytes(b"x" * 10)
    with FileServer() as fs:
        fs.add("/up/pic.jpg", upload_status=500, upload_reply=b"no")
        assert probe("upload", fs.url("/up/pic.jpg"), src)["rc"] == -4
