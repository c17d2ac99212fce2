"""A camera on the SDK's connection core against the local cloud: mosquitto over TLS-PSK with
the responder playing the data template, the system topic and the video service topics, and
the gateway stand-in over HTTPS for the cloud time, the DNS configuration and notices. Runs in
a private network namespace, where the broker and the gateway take the settings' fixed ports."""
import json
import os
import time

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud.gateway import DNS_CONFIG, GatewayServer
from cloud.responder import Responder
from cloud.template_cloud import TemplateCloud
from cloud_session import broker_session, folder_fixture, responder_session
from dm_session import online_device, wait_for
from mqtt_probe import Probe, broker_host

DEVICE = make_identity("EKTEST0020", "dm01")
GATEWAY_PORT = 18446
CFG_NAME = "mr_ekora_cfg.conf"
# Names the DNS configuration uses; in the namespace they all resolve to 127.0.0.1.
EXTRA_HOSTS = ["stun.bad.test", "stun2.test"]

folder = folder_fixture("dm_online")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(DEVICE.product_id)] + EXTRA_HOSTS)


class Cloud:
    """The broker, the responder as template cloud and service peer, and the gateway."""

    def __init__(self, broker, responder, gateway):
        self.broker, self.r, self.gw = broker, responder, gateway
        self.tpl = TemplateCloud(responder, DEVICE)
        responder.serve_time()
        pid, name = DEVICE.product_id, DEVICE.device_name
        self.up = f"$video/up/service/{pid}/{name}"
        self.down = f"$video/down/service/{pid}/{name}"
        self.service_replies = {}  # request token -> list of (token, code) answers to send
        responder.route(self.up, self._on_service, qos=0)

    def _on_service(self, _r, _topic, payload):
        doc = json.loads(payload)
        for token, code in self.service_replies.get(doc.get("clientToken"), []):
            self.r.publish(self.down, {"method": doc["method"] + "Reply", "clientToken": token, "code": code}, qos=0)

    def service_docs(self, **fields):
        return [json.loads(p) for t, p, _ in list(self.r.messages)
                if t == self.up and all(json.loads(p).get(k) == v for k, v in fields.items())]


@pytest.fixture
def cloud(folder):
    with broker_session([DEVICE], folder) as b, responder_session(b) as r, \
            GatewayServer({DEVICE.product_id + "/" + DEVICE.device_name: DEVICE.device_secret},
                          tls=True, port=GATEWAY_PORT) as gw:
        yield Cloud(b, r, gw)


def keep_output(p, folder):
    """The device's output (its log lines go to standard output) beside the other logs."""
    with open(os.path.join(folder, "device.out"), "w") as f:
        f.writelines(l + "\n" for l in list(p.lines) if isinstance(l, str))


def start_device(folder, tmp_path, **options):
    p = Probe(DEVICE, os.path.join(folder, "probe.log"), program="../video_sdk/dm_probe",
              store=str(tmp_path), **options)
    assert p.expect(r"RC dm_init (-?\d+)", timeout=30).group(1) == "0"
    return p


@pytest.fixture
def device(folder, tmp_path, cloud):
    p = start_device(folder, tmp_path)
    p.expect(r"ONLINE (\d+)", timeout=40)
    yield p
    p.send("quit")
    try:
        p.expect("EXIT", timeout=60)
    finally:
        keep_output(p, folder)
    assert p.proc.wait(timeout=30) == 0


def rc(device, line):
    return int(device.call(line, "RC " + line.split()[0])[0])


def cfg_hosts(tmp_path):
    try:
        with open(tmp_path / CFG_NAME) as f:
            return json.load(f)["domain_cfg"]
    except (FileNotFoundError, ValueError, KeyError):
        return None


def test_online_with_cloud_time_first_sync_and_module_status(device, cloud):
    online_ms = int(device.lines[[i for i, l in enumerate(device.lines) if isinstance(l, str) and l.startswith("ONLINE")][0]].split()[1])
    assert abs(online_ms - time.time() * 1000) < 60000
    cloud.tpl.wait_doc("property", method="get_status", timeout=20)
    device.expect(r"MODULE 0", timeout=20)  # the first pass reports the switches once
    wait_for(lambda: rc(device, "syncstatus") == 1, what="first sync")
    # The cloud turns cloud storage on: the module status follows.
    cloud.tpl.send_control({"_sys_cs_type": 1, "_sys_cs_status": 1})
    device.expect(r"MODULE 1", timeout=20)
    cloud.tpl.wait_doc("property", method="control_reply", timeout=20)


def test_standard_values_from_the_cloud_are_taken_as_their_type(folder, tmp_path, cloud):
    # "_sys_cs_status" is an 8-bit integer: a sync or control with 2 switches cloud storage on
    # (kept in a bool it was undefined, and the sanitizer build aborted); a value outside the
    # type is refused and changes nothing (-256 would wrap to 0).
    cloud.tpl.reported.update({"_sys_cs_type": 1, "_sys_cs_status": 2})
    with online_device(DEVICE, folder, tmp_path) as p:
        assert p.expect(r"MODULE (\d+)", timeout=20).group(1) == "1"
        for i, value in enumerate((-256, 300, "on", 1.5)):
            cloud.tpl.send_control({"_sys_cs_status": value})
            # A control behind it on the same topic: once it arrived, the refused one was read.
            cloud.tpl.send_control({"brightness": 100 + i})
            p.expect(rf"WRITE brightness {100 + i} ", timeout=20)
            assert rc(p, "csstatus") == 1, value
        # The refusals are logged as the cloud can cause them at will: at most one a second.
        assert p.seen(r".*value of _sys_cs_status does not fit its type")
        cloud.tpl.send_control({"_sys_cs_status": 0})
        assert p.expect(r"MODULE (\d+)", timeout=20).group(1) == "0"
        cloud.tpl.send_control({"_sys_cs_status": 2})
        assert p.expect(r"MODULE (\d+)", timeout=20).group(1) == "1"


def test_dns_configuration_is_checked_and_written(device, cloud, tmp_path):
    # Asked for once the start-up window of the P2P information has passed.
    wait_for(lambda: [q["path"] for q in cloud.gw.requests if q["path"] == "/v1/config/dns"], what="dns request")
    want = {"gateway_host": "localhost", "mqtt_host": "%s.127.0.0.1",
            "zelp_host": "stun-backup.local.test", "duro_host": "duro-backup.local.test"}
    assert wait_for(lambda: cfg_hosts(tmp_path) == want and cfg_hosts(tmp_path), what="hosts") == want

    # A detection that finds every host as it was leaves the file alone (a rewrite replaces it):
    # a push of the STUN entry as it is runs the next detection at once. The P2P configuration,
    # asked for right after the DNS one, is in the file first.
    wait_for(lambda: cfg_p2p(tmp_path) == {"mtu": 1100, "protocol": "udp", "mtucheckbyresend": "off"},
             what="stored p2p config")
    path = tmp_path / CFG_NAME

    def written():  # a rewrite is a new file: another inode (or the same one reused) and its time
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns, st.st_ctime_ns

    before = written()

    def detections():
        return sum(1 for l in list(device.lines) if isinstance(l, str) and "module detect success[3]" in l)

    for i in range(2):
        seen = detections()
        same = {"method": "configureDNS", "clientToken": f"dns-same-{i}",
                "params": {"domainList": [{"name": "stun", "domain": "stun.bad.test",
                                           "backup": "stun-backup.local.test",
                                           "ipList": [{"ip": "10.0.0.1", "isp": "far"}]}]}}
        cloud.r.publish(cloud.down, same, qos=0)
        wait_for(lambda: detections() > seen, what="detection after the push")
    assert cfg_hosts(tmp_path) == want and written() == before

    # The server pushes another STUN domain: answered at once, and the server's choice wins
    # over the backup even though it resolves outside the list.
    push = {"method": "configureDNS", "clientToken": "dns-push-1",
            "params": {"domainList": [{"name": "stun", "domain": "stun2.test", "backup": "b.test",
                                       "ipList": [{"ip": "10.0.0.1", "isp": "far"}]}]}}
    cloud.r.publish(cloud.down, push, qos=0)
    reply = cloud.r.wait_message(lambda t, p: t == cloud.up and json.loads(p).get("clientToken") == "dns-push-1")
    doc = json.loads(reply[1])
    assert list(doc) == ["method", "clientToken", "timestamp", "params", "code", "status"]
    assert (doc["method"], doc["params"], doc["code"], doc["status"]) == ("configureDNSReply", {}, 0, "")
    assert wait_for(lambda: (cfg_hosts(tmp_path) or {}).get("zelp_host") == "stun2.test", what="pushed host")
    assert written() != before  # a change is written

    # A push the handler cannot read leaves the code untouched: -99 as an unsigned 32-bit value.
    cloud.r.publish(cloud.down, {"method": "configureDNS", "clientToken": "dns-push-2", "params": 5}, qos=0)
    reply = cloud.r.wait_message(lambda t, p: t == cloud.up and json.loads(p).get("clientToken") == "dns-push-2")
    assert json.loads(reply[1])["code"] == 4294967197


def test_a_dns_configuration_that_comes_at_a_later_try_is_checked_at_once(folder, tmp_path, cloud):
    # The first answer is no configuration; the device tries again 10 s apart (the second
    # configuration host fails the certificate check over HTTPS) and the third try loads it.
    answers = []

    def dns(gw, body):
        answers.append(body)
        return {"Code": 1} if len(answers) == 1 else DNS_CONFIG

    cloud.gw.routes["/v1/config/dns"] = dns
    p = start_device(folder, tmp_path)
    try:
        want = {"gateway_host": "localhost", "mqtt_host": "%s.127.0.0.1",
                "zelp_host": "stun-backup.local.test", "duro_host": "duro-backup.local.test"}
        # Checked right after it loaded, not a detection period (300 s) later.
        assert wait_for(lambda: cfg_hosts(tmp_path) == want and cfg_hosts(tmp_path), timeout=90, what="hosts") == want
        assert len(answers) == 2
    finally:
        p.send("quit")
        try:
            p.expect("EXIT", timeout=60)
        finally:
            keep_output(p, folder)
        p.proc.wait(timeout=30)


def test_control_reaches_the_callback_under_the_model_lock_and_is_reported(device, cloud):
    cloud.tpl.wait_doc("property", method="get_status", timeout=20)
    token = cloud.tpl.send_control({"brightness": 80})
    assert device.expect(r"WRITE brightness (\d+) locked=(\d)", timeout=20).groups() == ("80", "1")
    cloud.tpl.wait_doc("property", method="control_reply", clientToken=token, timeout=20)
    cloud.tpl.wait_doc("property", method="report", where=lambda d: d["params"].get("brightness") == 80, timeout=20)
    # close_auto_sync: a cloud write of "label" is not echoed back.
    cloud.tpl.send_control({"label": "porch"})
    device.expect(r"WRITE label porch", timeout=20)
    cloud.tpl.send_control({"brightness": 81})
    cloud.tpl.wait_doc("property", method="report", where=lambda d: d["params"].get("brightness") == 81, timeout=20)
    assert all("label" not in d["params"] for d in cloud.tpl.all_docs("property", method="report"))


def test_device_model_api_end_to_end(device, cloud):
    cloud.tpl.wait_doc("property", method="get_status", timeout=20)
    # Property report: accepted, then with the cloud silent busy and timed out.
    assert rc(device, "settemp 30") == 0
    assert rc(device, "report temp") == 0
    assert device.expect(r"REPORTED temp (-?\d+)", timeout=20).group(1) == "0"
    cloud.tpl.wait_doc("property", method="report", where=lambda d: d["params"] == {"temp": 30})
    cloud.tpl.silent.add("report")
    assert rc(device, "report temp") == 0
    wait_for(lambda: len(cloud.tpl.all_docs("property", method="report")) >= 2, what="second report")
    assert rc(device, "report temp") == -207
    assert device.expect(r"REPORTED temp (-?\d+)", timeout=30).group(1) == "-2"
    assert rc(device, "report nosuch") == -204

    # Events.
    assert rc(device, "event door_open") == 0
    ev = cloud.tpl.wait_doc("event", where=lambda d: d.get("eventId") == "door_open", timeout=20)
    assert ev["params"] == {"who": "visitor"}
    assert rc(device, "event nosuch") == -206

    # Actions: a bound function's result decides the answer; an unbound action fails.
    for level, code in ((3, 0), (0, -1)):
        token = cloud.tpl.send_action("light_on", {"level": level})
        assert device.expect(r"ACTION light_on (-?\d+)", timeout=20).group(1) == str(level)
        reply = cloud.tpl.wait_doc("action", method="action_reply", clientToken=token, timeout=20)
        assert reply["code"] == code
        assert (reply["status"] == "action execute success!") == (code == 0)
    token = cloud.tpl.send_action("unbound", {"x": 1})
    reply = cloud.tpl.wait_doc("action", method="action_reply", clientToken=token, timeout=20)
    assert reply["code"] == -1 and reply["status"] != "action execute success!"

    # A user sync while online.
    assert rc(device, "sync 5000") == 0
    assert rc(device, "sync 0") == -200
    # Ten syncs in any 100 s (the first sync of the connection and the one above among them).
    results = [rc(device, "sync 5000") for _ in range(10)]
    refused = results.index(-208)
    assert 1 <= refused <= 8 and results[:refused] == [0] * refused and set(results[refused:]) == {-208}, results


def test_the_default_write_buffer_carries_the_longest_camera_event(device, cloud):
    assert rc(device, "camera 3000") == 0  # cut to 2047
    ev = cloud.tpl.wait_doc("event", where=lambda d: d.get("eventId") == "_sys_camera_event", timeout=20)
    assert ev["type"] == "alert" and ev["params"] == {"anomalous_event": "a" * 2047}


def test_camera_events_that_cannot_fit_a_small_write_buffer_are_refused(folder, tmp_path, cloud):
    # 2047 characters cannot fit a 2048-byte write buffer: refused, not lost later.
    with online_device(DEVICE, folder, tmp_path, write_buf=2048) as p:
        assert rc(p, "camera 2047") == -206
        assert rc(p, "camera 300") == 0
        ev = cloud.tpl.wait_doc("event", where=lambda d: d.get("eventId") == "_sys_camera_event", timeout=20)
        assert ev["params"]["anomalous_event"] == "a" * 300


def test_notices_reach_the_gateway_whole(device, cloud):
    assert rc(device, "notice 0") == 0
    assert rc(device, "notice 700") == 0
    sent = wait_for(lambda: [q for q in cloud.gw.requests if q["path"] == "/v1/message/send"][:2]
                    if len([q for q in cloud.gw.requests if q["path"] == "/v1/message/send"]) >= 2 else None,
                    what="notices")
    bodies = sorted((q["body"] for q in sent), key=lambda b: b["MessageID"])
    assert [(b["Type"], b["MessageID"], b["Timestamp"]) for b in bodies] == [
        ("Notice", "ID7", 1700000000), ("Notice", "ID8", 1700000001)]
    assert "Ext" not in bodies[0] and bodies[1]["Ext"] == {"k": "x" * 692}
    assert all(q["refused"] is None for q in sent)


# extra data, its length as given, the result, the "Ext" the gateway gets (None: nothing sent)
NOTICE_EXT = [
    ('{"a":1}', 7, 0, {"a": 1}),
    ('{"a":1}', 0, 0, {"a": 1}),    # no length: the whole text
    ('{"a":1}', -3, 0, {"a": 1}),
    ('[1,2]', 0, 0, [1, 2]),
    ('{"a":1}', 4, -202, None),     # cut: no JSON value
    ('notjson', 7, -202, None),
    ('-', 0, -202, None),           # empty
]


def test_notice_extra_data_is_one_json_value_or_refused(device, cloud):
    for i, (data, length, want, _) in enumerate(NOTICE_EXT):
        assert rc(device, f"noticeext {length} {data}") == want, (data, length)
    sent = len([e for e in NOTICE_EXT if e[3] is not None])
    notices = wait_for(lambda: [q for q in cloud.gw.requests if q["path"] == "/v1/message/send"]
                       if len([q for q in cloud.gw.requests if q["path"] == "/v1/message/send"]) >= sent else None,
                       what="notices")
    assert all(q["refused"] is None for q in notices)
    assert sorted(json.dumps(q["body"]["Ext"]) for q in notices) == \
        sorted(json.dumps(e[3]) for e in NOTICE_EXT if e[3] is not None)


def test_service_replies_match_whole_tokens_and_codes(device, cloud):
    # A reply naming a prefix of the token, or no token, is not this request's reply.
    cloud.service_replies["tok-abcdef"] = [("tok-abc", 0), ("", 0), ("tok-abcdef", 7)]
    assert rc(device, "csreq tok-abcdef") == 0
    assert device.expect(r"CSREPLY (\S+) (\d)", timeout=20).groups() == ("tok-abcdef", "2")
    cloud.service_replies["tok-ok"] = [("tok-ok", 0)]
    assert rc(device, "csreq tok-ok") == 0
    assert device.expect(r"CSREPLY (\S+) (\d)", timeout=20).groups() == ("tok-ok", "0")
    # Unanswered: expires as a timeout after 5 s.
    assert rc(device, "csreq tok-late") == 0
    assert device.expect(r"CSREPLY (\S+) (\d)", timeout=30).groups() == ("tok-late", "1")


def test_broker_restart_gives_offline_then_online_and_a_new_sync(device, cloud):
    cloud.tpl.wait_doc("property", method="get_status", timeout=20)
    wait_for(lambda: rc(device, "syncstatus") == 1, what="first sync")
    cloud.broker.restart()
    # The restarted broker forgot the cloud's subscriptions: a new cloud client takes over. The
    # device repeats its sync until one is answered.
    r2 = Responder(cloud.broker, client_id="ek-responder-after-restart")
    try:
        tpl2 = TemplateCloud(r2, DEVICE)
        assert device.expect(r"OFFLINE (\d)", timeout=60).group(1) == "0"  # reconnecting
        device.expect(r"ONLINE (\d+)", timeout=90)
        tpl2.wait_doc("property", method="get_status", timeout=60)
        wait_for(lambda: rc(device, "syncstatus") == 1, timeout=60, what="sync after reconnect")
    finally:
        r2.close()
    assert not r2.errors, r2.errors


def test_without_auto_connect_a_disconnect_is_final(folder, tmp_path, cloud):
    p = start_device(folder, tmp_path, auto=0)
    try:
        p.expect(r"ONLINE", timeout=40)
        cloud.broker.restart()
        assert p.expect(r"OFFLINE (\d)", timeout=60).group(1) == "1"
        assert rc(p, "sync 1000") == -205  # offline: at once
    finally:
        p.send("quit")
        try:
            p.expect("EXIT", timeout=60)
        finally:
            keep_output(p, folder)
        p.proc.wait(timeout=30)
    assert sum(1 for l in p.lines if isinstance(l, str) and l.startswith("OFFLINE")) == 1


def cfg_p2p(tmp_path):
    try:
        with open(tmp_path / CFG_NAME) as f:
            return json.load(f).get("p2p_auto_cfg")
    except (FileNotFoundError, ValueError):
        return None


def push_p2p(cloud, token, **fields):
    cloud.r.publish(cloud.down, dict({"method": "configureP2P", "clientToken": token}, **fields), qos=0)
    reply = cloud.r.wait_message(lambda t, p: t == cloud.up and json.loads(p).get("clientToken") == token)
    doc = json.loads(reply[1])
    assert (doc["method"], doc["params"], doc["status"]) == ("configureP2PReply", {}, "")
    return doc["code"]


def test_p2p_configuration_from_the_gateway_and_pushed(device, cloud, tmp_path):
    # Asked for at start; what the gateway gives is kept, lower-cased, in the configuration file.
    want = {"mtu": 1100, "protocol": "udp", "mtucheckbyresend": "off"}
    assert wait_for(lambda: cfg_p2p(tmp_path) == want, what="stored p2p config")
    first = [q for q in cloud.gw.requests if q["path"] == "/v1/config/p2p"][0]
    assert first["refused"] is None and set(first["body"]) == {"s"}
    # The P2P library took it as valid: no further request is due before the refresh.
    assert wait_for(lambda: rc(device, "p2pvalid") == 1, what="configuration taken by the P2P library")

    path = tmp_path / CFG_NAME
    pushed = {"MTU": "1300", "Protocol": "TCP", "MTUCheckByResend": "ON"}
    assert push_p2p(cloud, "p2p-push-1", params=pushed) == 0
    want = {"mtu": "1300", "protocol": "tcp", "mtucheckbyresend": "on"}
    assert cfg_p2p(tmp_path) == want  # written before the answer
    inode = os.stat(path).st_ino
    # The same configuration again does not rewrite the file (a rewrite replaces it).
    assert push_p2p(cloud, "p2p-push-2", params=pushed) == 0
    assert os.stat(path).st_ino == inode
    # Refused and answered as such: no params, values the library has no use for, a missing key.
    cases = [{}, {"params": dict(pushed, Protocol="quic")}, {"params": dict(pushed, MTUCheckByResend="maybe")},
             {"params": {"MTU": 1300, "Protocol": "tcp"}}]
    for i, fields in enumerate(cases):
        assert push_p2p(cloud, "p2p-bad-%d" % i, **fields) == 4294967295, fields
    assert cfg_p2p(tmp_path) == want and os.stat(path).st_ino == inode


def test_p2p_information_is_reported_and_retried_until_the_gateway_has_it(device, cloud):
    # Nothing was ready at start: the start-up window passed without a report.
    wait_for(lambda: device.seen(r".*send p2p info in initialization phase failed, or p2p not init"),
             what="end of the start-up window")
    assert cloud.gw.p2p_reports == []
    cloud.gw.cs_fail["/v1/p2p/report"] = 11
    assert rc(device, 'peername peer-"1"') == 0
    wait_for(lambda: cloud.gw.p2p_reports, timeout=60, what="report")
    assert cloud.gw.p2p_reports == ['peer-"1"']
    sent = [q for q in cloud.gw.requests if q["path"] == "/v1/p2p/report"]
    assert len(sent) == 12 and all(q["body"]["P2PInfo"] == 'peer-"1"' for q in sent)
    assert b'"P2PInfo": "peer-\\"1\\""' in sent[0]["raw"]
    # Ten retries 200 ms apart, the eleventh after a second (lower bounds: a busy machine only
    # makes them later).
    gaps = [b["time"] - a["time"] for a, b in zip(sent, sent[1:])]
    assert all(g >= 0.19 for g in gaps[:10]) and gaps[10] >= 0.99, gaps

    # A longer text is cut to what a viewer's lookup takes.
    assert rc(device, "peername " + "p" * 70) == 0
    wait_for(lambda: len(cloud.gw.p2p_reports) == 2, what="second report")
    assert cloud.gw.p2p_reports[1] == "p" * 63
