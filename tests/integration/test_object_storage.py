"""The object-storage client against the local object storage, which recomputes
every signature and refuses what the service would refuse."""
import os
import subprocess

import pytest

from cloud.object_storage import ObjectStorage, encode, signature
from cloud.proc import build_dir
from media_fixtures import ffmpeg, ffprobe_json

PROBE = os.path.join(build_dir(), "tests", "cloud_storage", "cs_probe")


def run_probe(cred, *ops, time=None, timeouts=None, timeout=60):
    args = [PROBE, "--url", cred["url"], "--obj-key", cred["obj_key"], "--id", cred["secret_id"], "--key",
            cred["secret_key"], "--token", cred["token"]]
    if time is not None:
        args += ["--time", str(time)]
    if timeouts is not None:
        args += ["--timeouts", str(timeouts[0]), str(timeouts[1])]
    out = subprocess.run(args + [str(o) for o in ops], stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr.decode()
    res = {}
    for line in out.stdout.decode().splitlines():
        k, sep, v = line.partition("=")
        if sep:
            res[k] = int(v) if v.lstrip("-").isdigit() else v
    res["log"] = out.stdout.decode() + out.stderr.decode()
    return res


@pytest.fixture
def store():
    with ObjectStorage() as s:
        yield s


@pytest.fixture(scope="module")
def segment(tmp_path_factory):
    """Two seconds of H.264 and AAC in MPEG-TS, made by ffmpeg."""
    path = tmp_path_factory.mktemp("media") / "seg.ts"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
           "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "mpegts", path)
    return path


def ffprobe_packets(path):
    return ffprobe_json(path, "-show_entries", "packet=pts_time,codec_type")["packets"]


def test_chunked_segment_arrives_whole_and_plays(store, segment, tmp_path):
    cred = store.credentials()
    r = run_probe(cred, "chunked", "cache_0.tmp", segment, 1000, "chunked", "cache_1.tmp", segment, 65536)
    assert (r["op0"], r["op1"], r["open1"]) == (0, 0, 1)
    key = cred["obj_key"] + "cache_0.tmp"
    assert store.objects[key].data == segment.read_bytes() == store.objects[cred["obj_key"] + "cache_1.tmp"].data
    assert store.objects[key].content_type == "video/mpg"
    assert ffprobe_packets(store.write_object(key, tmp_path / "back.ts"))
    # the second PUT went over the connection the first one left open
    conns = [c for c, m, p, h in store.requests]
    assert len(conns) == 2 and conns[0] == conns[1]
    assert store.requests[0][3]["Transfer-Encoding"] == "chunked"


def test_rename_by_copy_replaces_the_metadata(store, segment):
    cred = store.credentials()
    r = run_probe(cred, "chunked", "cache_2.tmp", segment, 4096, "copy", "100_1700000000.ts", "cache_2.tmp",
                  "copy", "100_1700000010.ts", "cache_2.tmp", "https://host.example/init.mp4", "delete",
                  "cache_2.tmp")
    assert (r["op0"], r["op1"], r["op2"], r["op3"]) == (0, 0, 0, 0)
    assert r["open2"] == 1
    base = cred["obj_key"]
    assert base + "cache_2.tmp" not in store.objects
    plain, mapped = store.objects[base + "100_1700000000.ts"], store.objects[base + "100_1700000010.ts"]
    assert plain.data == segment.read_bytes()
    assert plain.meta == {"x-duro-meta-bizid": "52289", "x-duro-meta-duration": "10.04", "x-duro-meta-seq": "7",
                          "x-duro-meta-shiftduration": "604800", "x-duro-meta-streamname": "stream one",
                          "x-duro-meta-type": "2"}
    assert mapped.meta["x-duro-meta-ext-x-map"] == "https://host.example/init.mp4"
    copies = [h for c, m, p, h in store.requests if "x-duro-copy-source" in h]
    assert [len(h["Authorization"].split("n-header-list=")[1].split("&")[0].split(";")) for h in copies] == [11, 12]
    assert all(h["x-duro-copy-source"] == "localhost:%d%scache_2.tmp" % (store.port, base) for h in copies)


def test_picture_and_whole_file_puts(store, tmp_path):
    cred = store.credentials()
    pic = tmp_path / "pic.jpg"
    pic.write_bytes(bytes(range(256)) * 700)
    r = run_probe(cred, "pic", "alarm_1.jpg", pic, 65536, "file", "init.mp4", pic)
    assert (r["op0"], r["op1"], r["open0"]) == (0, 0, 0)
    for name in ("alarm_1.jpg", "init.mp4"):
        assert store.objects[cred["obj_key"] + name].data == pic.read_bytes()
        assert store.objects[cred["obj_key"] + name].content_type == "image/jpeg"


def test_multipart_keeps_the_etags_as_the_service_wrote_them(store, tmp_path):
    cred = store.credentials()
    data = tmp_path / "big.bin"
    data.write_bytes(os.urandom(70_000))
    r = run_probe(cred, "multipart", "big.bin", data, 3)
    assert r["op0"] == 0, r["log"]
    # The init asks for the bare "uploads" parameter.
    assert store.request_lines[0] == "POST %sbig.bin?uploads HTTP/1.1" % cred["obj_key"]
    etags = [r["etag0_%d" % n] for n in (1, 2, 3)]
    assert all(e == e.upper() and any(c.isalpha() for c in e) for e in etags)
    assert store.objects[cred["obj_key"] + "big.bin"].data == data.read_bytes()


def test_long_token_of_encoded_characters_is_signed_whole(store, segment):
    """1535 characters that all need escaping triple in the signed text."""
    cred = store.credentials(token="+/=" * 511 + "+/")
    r = run_probe(cred, "chunked", "cache_3.tmp", segment, 8192)
    assert r["op0"] == 0, r["log"]
    assert cred["obj_key"] + "cache_3.tmp" in store.objects


@pytest.mark.parametrize("change,code", [
    (lambda c: c.update(secret_key="not-the-key"), "SignatureDoesNotMatch"),
    (lambda c: c.update(token=c["token"] + "x"), "InvalidToken"),
    (lambda c: c.update(secret_id="AKIDunknown"), "InvalidAccessKeyId"),
], ids=["key", "token", "id"])
def test_wrong_credentials_are_refused_with_403(store, segment, change, code):
    cred = store.credentials()
    change(cred)
    r = run_probe(cred, "chunked", "cache_4.tmp", segment, 4096, "file", "pic.jpg", segment)
    assert (r["op0"], r["open0"], r["op1"]) == (-8, 0, -8)
    assert "Response code 403" in r["log"]
    assert store.objects == {}


@pytest.mark.parametrize("skew", [-7200, 7200], ids=["expired", "ahead"])
def test_signing_time_outside_the_window_is_refused(store, segment, skew):
    cred = store.credentials()
    r = run_probe(cred, "chunked", "cache_5.tmp", segment, 4096, time=store.now() + skew)
    assert r["op0"] == -8 and store.objects == {}


def test_faults_fail_the_upload_and_the_next_one_starts_afresh(store, segment):
    cred = store.credentials()
    base = cred["obj_key"]
    cases = [("close_mid_chunk", {"after": 3000}), ("end_500", {}), ("status", {"status": 403})]
    for kind, kw in cases:
        store.fault(kind, **kw)
        store.requests.clear()
        r = run_probe(cred, "chunked", "a.tmp", segment, 1000, "chunked", "b.tmp", segment, 1000)
        assert r["op0"] != 0 and r["open0"] == 0, kind
        assert (r["op1"], r["open1"]) == (0, 1), kind
        assert base + "a.tmp" not in store.objects and store.objects.pop(base + "b.tmp").data == segment.read_bytes()
        conns = [c for c, m, p, h in store.requests]
        assert conns[0] != conns[-1], kind


# Answers that store nothing: each fails the request it answers, and the connection they
# came on is not used again.
NOT_STORED = [("status", {"status": 301}), ("status", {"status": 302}), ("endless", {})]
REQUESTS = [
    ("chunked", ["chunked", "cache_1.tmp", "{seg}", 4096]),
    ("picture", ["pic", "alarm.jpg", "{seg}", 65536]),
    ("whole", ["file", "init_1.mp4", "{seg}"]),
    ("copy", ["copy", "100_110.ts", "cache_0.tmp"]),
]


@pytest.mark.parametrize("kind,kw", NOT_STORED, ids=["301", "302", "endless-200"])
@pytest.mark.parametrize("name,op", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_answers_that_store_nothing_fail(store, segment, kind, kw, name, op):
    cred = store.credentials()
    ops = [str(segment) if o == "{seg}" else o for o in op]
    first = []
    if name == "copy":
        first = ["chunked", "cache_0.tmp", segment, 4096]  # the source, stored as it should be
        store.fault(kind, copy=True, **kw)
    else:
        store.fault(kind, **kw)
    r = run_probe(cred, *first, *ops, "chunked", "cache_2.tmp", segment, 4096)
    n = 1 if first else 0
    if first:
        assert r["op0"] == 0, r["log"]
    assert (r["op%d" % n], r["open%d" % n]) == (-8, 0), r["log"]
    stored = {"chunked": "cache_1.tmp", "picture": "alarm.jpg", "whole": "init_1.mp4", "copy": "100_110.ts"}[name]
    assert cred["obj_key"] + stored not in store.objects
    # The next upload goes on a new connection and arrives.
    assert r["op%d" % (n + 1)] == 0
    assert store.objects[cred["obj_key"] + "cache_2.tmp"].data == segment.read_bytes()
    assert store.requests[-1][0] != store.requests[-2][0]


@pytest.mark.parametrize("kind", ["copy_empty", "copy_error_doc"])
def test_copy_answered_without_its_result_is_not_stored(store, segment, kind):
    # A 200 whose body is empty or an error document stored nothing: the copy fails, and the
    # one after it, answered with its result, stores the object.
    cred = store.credentials()
    store.fault(kind)
    r = run_probe(cred, "chunked", "cache_0.tmp", segment, 4096, "copy", "100_110.ts", "cache_0.tmp", "copy",
                  "100_110.ts", "cache_0.tmp")
    assert (r["op0"], r["op1"], r["op2"]) == (0, -4, 0), r["log"]
    assert "not stored" in r["log"]
    key = cred["obj_key"] + "100_110.ts"
    assert store.writes[key] == 1 and store.objects[key].data == segment.read_bytes()


# (what happens under the temporary name between the upload and its copy, the copy's result)
COPY_SOURCES = [
    ("nothing", 0),
    # A late request of an earlier upload (its answer given up on) stores its object there.
    ("another object stored", 2),
    ("the same object stored again", 0),
]


@pytest.mark.parametrize("between,result", COPY_SOURCES, ids=[c[0] for c in COPY_SOURCES])
def test_copy_is_of_the_object_uploaded(store, segment, tmp_path, between, result):
    cred = store.credentials()
    other = tmp_path / "other.ts"
    other.write_bytes(segment.read_bytes()[:-188])
    again = {"nothing": [], "another object stored": ["file", "cache_0.tmp", other],
             "the same object stored again": ["file", "cache_0.tmp", segment]}[between]
    r = run_probe(cred, "chunked", "cache_0.tmp", segment, 4096, *again, "copy_checked", "100_110.ts", "cache_0.tmp")
    n = 2 if again else 1
    assert r["op%d" % n] == result, r["log"]
    if result:
        assert "is of another object than the one uploaded" in r["log"]
    else:
        assert store.objects[cred["obj_key"] + "100_110.ts"].data == segment.read_bytes()


@pytest.mark.parametrize("name,op", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_interim_answers_are_read_past(store, segment, name, op):
    # A proxy's "100 Continue" before every answer: each request is judged by the answer after
    # it, and the connection carries the next request in step.
    cred = store.credentials()
    store.fault("continue", times=1000)
    ops = [str(segment) if o == "{seg}" else o for o in op]
    first = ["chunked", "cache_0.tmp", segment, 4096] if name == "copy" else []
    r = run_probe(cred, *first, *ops, "chunked", "cache_2.tmp", segment, 4096)
    n = 1 if first else 0
    assert [r["op%d" % i] for i in range(n + 2)] == [0] * (n + 2), r["log"]
    stored = {"chunked": "cache_1.tmp", "picture": "alarm.jpg", "whole": "init_1.mp4", "copy": "100_110.ts"}[name]
    assert store.objects[cred["obj_key"] + stored].data == segment.read_bytes()
    assert store.objects[cred["obj_key"] + "cache_2.tmp"].data == segment.read_bytes()
    assert store.faults[0].times < 1000


def test_failing_copy_closes_the_connection(store, segment):
    cred = store.credentials()
    store.fault("copy_fail")
    r = run_probe(cred, "chunked", "cache_6.tmp", segment, 4096, "copy", "x.ts", "cache_6.tmp", "copy", "x.ts",
                  "cache_6.tmp")
    assert (r["op1"], r["open1"], r["op2"], r["open2"]) == (-8, 0, 0, 1)
    assert "Failed to recv response time" in r["log"]


def test_late_answer_is_a_time_out(store, segment):
    cred = store.credentials()
    store.fault("delay", seconds=3.5)
    r = run_probe(cred, "chunked", "cache_7.tmp", segment, 4096, timeouts=(0, 500))  # a zero gives 3000 both
    assert r["op0"] == -8 and r["open0"] == 0
    assert "Failed to recv response, timeout 3000" in r["log"]


@pytest.mark.parametrize("field,value", [
    ("url", "ftp://localhost:1"),
    ("url", "http://localhost:%d"),
    ("url", "https://evil.example/x?"),
    ("url", "https://bucket%n.example"),
    ("obj_key", "/a/../b/"),
    ("obj_key", "/a b/"),
    ("obj_key", "no-slash/"),
    ("token", "tok\r\nX-Injected: 1"),
    ("secret_id", "id&n-signature=0"),
], ids=["ftp", "plain-http", "path-in-url", "percent-host", "dot-dot", "space", "relative", "crlf-token",
        "amp-id"])
def test_unsafe_values_from_the_cloud_send_nothing(store, segment, field, value):
    cred = store.credentials()
    cred[field] = value % store.port if "%d" in value else value
    r = run_probe(cred, "chunked", "cache_8.tmp", segment, 4096, "file", "p.jpg", segment, "delete", "p.jpg")
    assert (r["op0"], r["op1"], r["op2"]) == (-1002, -1002, -1002)
    assert store.requests == []
    if field == "url" and value.startswith("ftp"):
        assert "duro url should begin with http:// or https://!" in r["log"]


def test_stand_in_signature_matches_a_worked_example():
    """The stand-in's rule on its own, so a fault in it cannot hide one in the device."""
    assert encode("a b/c~") == "a%20b%2Fc~"
    sig = signature("key", "PUT", "/p/o", [], [("host", "h")], "1;3601")
    assert len(sig) == 40 and sig != signature("key", "PUT", "/p/o", [], [("host", "H")], "1;3601")
