"""Cloud-recording messages and the service plan against the gateway stand-in, which checks
each body's keys, order and kinds as the service does; over HTTP (enciphered) and HTTPS."""
import json
import os
import subprocess

import pytest

from cloud import netns
from cloud.gateway import GatewayServer
from cloud.proc import build_dir

PROBE = os.path.join(build_dir(), "tests", "cloud_storage", "csmsg_probe")
PORTS = {False: 18086, True: 18446}
CLIENT = "PRODUCT001/cam1"
SECRET = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw"
IDLE, WAIT, OK, TIMEOUT = 0, 1, 2, 3


def run(tmp_path, gw, *cmds):
    out = subprocess.run([PROBE, "https" if gw.tls else "http", CLIENT, SECRET, str(tmp_path), "ntp", *cmds],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    text = out.stdout.decode() + out.stderr.decode(errors="replace")
    assert out.returncode == 0, text
    for secret in (SECRET, gw.cs_credentials["SecretKey"], gw.cs_credentials["Token"],
                   gw.cs_credentials["SessionKey"]):
        assert secret not in out.stderr.decode(errors="replace")
    lines = [json.loads(l) for l in out.stdout.decode().splitlines() if l.startswith("{")]
    assert lines[0]["rc"] == 0
    return lines[1:]


def cs_requests(gw):
    return [q for q in gw.requests if q["path"] != "/v1/ntp"]


@pytest.fixture(scope="module", autouse=True)
def private_network():
    # The gateway takes the profile's fixed ports, which only a private namespace has free.
    netns.enter_private_network()


@pytest.fixture(params=[False, True], ids=["http", "https"])
def gw(request):
    with GatewayServer({CLIENT: SECRET}, tls=request.param, port=PORTS[request.param]) as server:
        yield server


def test_single_credentials_fill_their_records(tmp_path, gw):
    res = run(tmp_path, gw, "video:1", "init:2", "image:3", "simple:0")
    for r, ch in zip(res, [1, 2, 3, 0]):
        c = gw.cs_channel(ch)
        assert (r["rc"], r["got"], r["useable"]) == (0, True, 1), r
        assert (r["bucket"], r["region"], r["path"], r["secret_id"]) == (
            c["StorageBucket"], c["StorageRegion"], c["StoragePath"], c["SecretId"])
        assert r["url"] == "https://%s.duro.%s.localhost" % (c["StorageBucket"], c["StorageRegion"])
        assert r["expires"] == c["ExpiredTime"] and r["token_len"] == len(c["Token"])
    assert (res[0]["session_key"], res[0]["stream_name"]) == (gw.cs_channel(1)["SessionKey"],
                                                              gw.cs_channel(1)["StreamName"])
    # Each channel has a path of its own.
    assert len({r["path"] for r in res}) == 4
    assert [(q["path"], q["body"].get("ChannelID"), q["refused"]) for q in cs_requests(gw)] == [
        ("/v1/cs/upload", 1, None), ("/v1/cs/init/upload", 2, None), ("/v1/cs/image/upload", 3, None),
        ("/v1/simple/image/upload", 0, None)]


BAD_ANSWERS = [
    ("token of 1536", {"Token": "t" * 1536}),
    ("no expiry", {"ExpiredTime": 0}),
    ("no bucket", {"StorageBucket": None}),
    ("bucket not a host label", {"StorageBucket": "evil.example/%s%n"}),
    ("region not a host label", {"StorageRegion": "a b"}),
    ("bucket of 128", {"StorageBucket": "b" * 128}),
    ("no session key", {"SessionKey": None}),
]


@pytest.mark.parametrize("name,change", BAD_ANSWERS, ids=[n for n, _ in BAD_ANSWERS])
def test_bad_credential_answer_leaves_record_empty(tmp_path, gw, name, change):
    answer = {k: v for k, v in dict(gw.cs_credentials, **change).items() if v is not None}
    gw.cs_override["/v1/cs/upload"] = answer
    (r,) = run(tmp_path, gw, "video:0")
    assert (r["rc"], r["got"], r["useable"], r["bucket"]) == (0, False, 0, "")


def test_init_credentials_take_a_shorter_token(tmp_path, gw):
    gw.cs_credentials["Token"] = "t" * 768
    res = run(tmp_path, gw, "init:0", "video:0")
    assert [r["got"] for r in res] == [False, True]


def test_list_answer_reaches_enabled_channels_only(tmp_path, gw):
    gw.cs_plans = {1: {}, 2: {}}
    res = run(tmp_path, gw, "enable:0", "enable:2", "videolist", "initlist")
    video, init = res[2], res[3]
    assert video["got"] and init["got"]
    assert [c["useable"] for c in video["channels"]] == [0, 0, 1, 0]
    # New segment credentials close the kept connections before their next request.
    assert [c["conn"] for c in video["channels"]] == [0, 0, 4, 0]
    assert [c["useable"] for c in init["channels"]] == [0, 0, 1, 0]


def test_list_element_that_fails_is_skipped(tmp_path, gw):
    good = dict(gw.cs_credentials, ChannelID=2)
    broken = {k: v for k, v in good.items() if k != "SecretId"}
    broken["ChannelID"] = 0
    gw.cs_override["/v1/nvr/upload"] = {"Data": [broken, good, dict(good, ChannelID=9)]}
    (_, _, r) = run(tmp_path, gw, "enable:0", "enable:2", "videolist")
    assert r["got"] and [c["useable"] for c in r["channels"]] == [0, 0, 1, 0]
    gw.cs_override["/v1/nvr/upload"] = {"Data": [broken]}
    (_, r) = run(tmp_path, gw, "enable:0", "videolist")
    assert not r["got"] and r["channels"][0]["useable"] == 0


def test_storage_path_of_another_channel_is_refused(tmp_path, gw):
    # Segments are named by their times: a second channel given the first one's path would
    # overwrite its objects. The second channel's credentials are refused, in a single answer
    # and in a list.
    shared = gw.cs_channel(0)
    gw.cs_override["/v1/cs/upload"] = shared
    res = run(tmp_path, gw, "enable:0", "enable:1", "video:0", "video:1")
    assert [(r["got"], r["useable"]) for r in res[2:]] == [(True, 1), (False, 0)]
    gw.cs_override["/v1/nvr/upload"] = {"Data": [dict(shared, ChannelID=0), dict(shared, ChannelID=1),
                                                 dict(gw.cs_channel(2), ChannelID=2)]}
    (_, _, _, r) = run(tmp_path, gw, "enable:0", "enable:1", "enable:2", "videolist")
    assert r["got"] and [c["useable"] for c in r["channels"]] == [1, 0, 1, 0]


def test_reports_and_terminates_are_marked_by_their_answers(tmp_path, gw):
    gw.cs_fail["/v1/cs/report"] = 1
    res = run(tmp_path, gw, "report:0:1000:1010", "report:0:1010:1020", "report:1:2000:1990", "report:0:0:5",
              "terminate:0:1000:1020", "video:0", "terminate:0:1000:1020")
    assert [(r["rc"], r.get("state")) for r in res] == [
        (0, TIMEOUT), (0, OK), (0, OK), (1, WAIT), (0, TIMEOUT), (0, None), (0, OK)]
    assert [q["refused"] for q in cs_requests(gw)] == ["fault", None, None, "session", None, None]
    spans = [(q["path"], q["ChannelID"], q["startTime"], q["endTime"]) for q in gw.cs_log
             if q["path"] != "/v1/cs/upload"]
    # A stop before the start reports ten seconds.
    assert spans == [("/v1/cs/report", 0, 1010, 1020), ("/v1/cs/report", 1, 2000, 2010),
                     ("/v1/cs/terminate", 0, 1000, 1020)]


def test_report_without_any_answer_is_marked_timed_out(tmp_path, gw):
    gw.hold.set()
    try:
        res = run(tmp_path, gw, "gwtimeout:1500", "report:0:1000:1010", "terminate:0:1000:1010")
    finally:
        gw.release()
    assert [r.get("state") for r in res[1:]] == [TIMEOUT, TIMEOUT]


def test_sync_requests(tmp_path, gw):
    name = '/1250000000/dev-0001/"quoted"\\1700000000.jpg'
    res = run(tmp_path, gw, "termsync:0:0:0", "video:0", "termsync:0:1000:990", "event:0:5:1000:1030:" + name,
              "event:1:6:1000:1030:", "destroy")
    assert [r["rc"] for r in res] == [1, 0, 0, 0, 0, 0]
    q = [q for q in cs_requests(gw) if q["path"] != "/v1/cs/upload"]
    assert [x["path"] for x in q] == ["/v1/cs/terminate", "/v1/cs/event/report", "/v1/cs/event/report",
                                      "/v1/cs/destroy"]
    assert [x["refused"] for x in q] == [None] * 4
    assert (q[0]["body"]["startTime"], q[0]["body"]["endTime"]) == (1000, 1010)
    ev = q[1]["body"]
    assert (ev["eventId"], ev["startTime"], ev["endTime"], ev["thumbnail"]) == ("_sys_id5_data", 1000, 1030, name)
    plain = q[1]["plain"].decode()
    for key in ("eventId", "startTime", "endTime", "thumbnail"):
        assert '"%s": ' % key in plain
    assert q[2]["body"]["thumbnail"] == ""


def test_destroy_failure_is_a_timeout(tmp_path, gw):
    gw.cs_fail["/v1/cs/destroy"] = 1
    (r,) = run(tmp_path, gw, "destroy")
    assert r["rc"] == -608


def test_plan_queries(tmp_path, gw):
    gw.cs_plans = {0: {"Days": 7, "Status": 1, "Type": 1}, 1: {"Days": 3, "Status": 1, "Type": 7}}
    res = run(tmp_path, gw, "info:0:0:0", "status_sync:0", "status_sync:2", "local:0", "info:1:2:2",
              "info:2:2:0", "info:0:0:0")
    assert res[0]["rc"] == -612
    assert (res[1]["rc"], res[1]["plan"]) == (0, {"type": 1, "switch": 1, "days": 7})
    assert res[2]["rc"] == 2
    assert (res[3]["rc"], res[3]["new"], res[3]["update"]) == (0, {"type": 1, "switch": 1, "days": 7}, 0)
    # A type the SDK does not know leaves the caller's.
    assert (res[4]["rc"], res[4]["type"], res[4]["switch"], res[4]["days"]) == (0, 2, 1, 3)
    assert res[5]["rc"] == -608
    assert (res[6]["rc"], res[6]["type"], res[6]["days"]) == (0, 1, 7)


def test_plan_list_flags_changed_channels(tmp_path, gw):
    both = {0: {"Days": 7, "Status": 1, "Type": 1}, 1: {"Days": 7, "Status": 1, "Type": 2}}
    gw.cs_plans = {0: both[0]}
    gw.cs_queue["/v1/nvr/status"] = [{"Data": [dict(p, ChannelID=ch) for ch, p in both.items()]}]
    res = run(tmp_path, gw, "nvr:0", "local:1", "nvr:3", "local:0", "local:1", "nvr:1", "local:0", "local:1")
    assert [r["handled"] for r in res if "handled" in r] == [True] * 3
    assert (res[1]["new"], res[1]["update"]) == ({"type": 2, "switch": 1, "days": 7}, 0)
    # Channel 1 left out of the hourly answer: its plan is off, and only it is flagged.
    assert res[3]["update"] == 0
    assert (res[4]["old"]["switch"], res[4]["new"]["switch"], res[4]["update"]) == (1, 0, 1)
    # A model trigger flags every answered channel, changed or not.
    assert (res[6]["update"], res[7]["update"]) == (1, 1)


def test_credential_requests_retry_and_name_the_init_segment(tmp_path, gw):
    gw.cs_plans = {0: {}, 3: {}}
    gw.cs_fail["/v1/cs/upload"] = 1
    gw.cs_fail["/v1/nvr/upload"] = 2
    res = run(tmp_path, gw, "enable:0", "enable:3", "key:1:2", "keylist:2", "keylist:1", "initkey:1", "initkeylist")
    assert [r["rc"] for r in res[2:]] == [0, -603, 0, 0, 0]
    names = [ch["name"] for ch in res[-1]["channels"]]
    assert [bool(n) for n in names] == [True, True, False, True]
    for i, (n, ch) in enumerate(zip(names, res[-1]["channels"])):
        c = gw.cs_channel(i)
        base = "https://%s.duro.%s.localhost%s" % (c["StorageBucket"], c["StorageRegion"], c["StoragePath"])
        if n:
            assert len(n) == len("init_0123456789.mp4") and n.startswith("init_") and ch["url"] == base + n
    # Every init-segment request gives a new name.
    assert res[-2]["channels"][1]["name"] != names[1]


def test_refused_bodies(tmp_path, gw):
    # The stand-in itself: bodies out of order or of the wrong kind are refused.
    from cloud.gateway import _cs_check
    cases = [("/v1/cs/report", '{"ChannelID":0,"s":"ab","startTime":1,"endTime":2}', "keys"),
             ("/v1/cs/report", '{"s":"ab","ChannelID":"0","startTime":1,"endTime":2}', "kind of ChannelID"),
             ("/v1/cs/report", '{"s":"ab","ChannelID":4,"startTime":1,"endTime":2}', "channel"),
             ("/v1/cs/report", '{"s":"ab","ChannelID":0,"startTime":3,"endTime":2}', "span"),
             ("/v1/cs/status", '{"s":"XY","ChannelID":0}', "salt"),
             ("/v1/cs/report", '{"s":"ab","ChannelID":0,"startTime":1,"endTime":2}', None)]
    for path, plain, why in cases:
        assert _cs_check(gw, path, json.loads(plain), plain) == why, plain
