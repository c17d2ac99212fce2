"""The data template of a device against mosquitto over TLS-PSK and a responder
that plays the device cloud: controls set registered properties and are
answered with their token, get_status hands over pending control data, reports
and events are answered, actions run and are answered. Every document the
device sends is parsed with json.loads by the responder. Runs in a private
network namespace (the broker takes the settings' fixed TLS port there)."""
import os
import re

import pytest

from cloud.broker import make_identity
from cloud.template_cloud import TemplateCloud
from cloud_session import broker_session, cloud_fixture, folder_fixture, private_network_fixture, probe_session
from dm_session import wait_for
from mqtt_probe import Probe

DEVICE = make_identity("EKTEST0003", "tpl01")

private_network = private_network_fixture(DEVICE)
folder = folder_fixture("data_template")
cloud = cloud_fixture(DEVICE, TemplateCloud)


@pytest.fixture
def device(folder, cloud):
    with probe_session(DEVICE, folder, program="dt_probe") as p:
        yield p


def text(hex_field):
    return bytes.fromhex(hex_field).decode("utf-8") if hex_field != "-" else ""


def test_properties_and_action_are_registered(device):
    for key in ("power_switch", "brightness", "temperature", "name", "color", "blink"):
        assert device.seen(rf"REGISTER {key} 0$"), key
    assert device.seen(r"START 0$")


def test_control_sets_registered_properties_and_the_reply_carries_its_token(device, cloud):
    name = 'hall "A" \\ caf\u00e9 \U0001F600 tab\t'
    token = cloud.send_control({"brightness": 80, "name": name, "power_switch": 1,
                                "color": {"mode": "night", "level": 7}, "unknown": 5},
                               token='ctl-"quoted"')
    # Handlers run in registration order, for the keys the control carried.
    assert device.expect(r"CONTROL power_switch (\S+)").group(1) == "1"
    # Answered from the first handler, once for the message.
    assert device.expect(r"CONTROL_REPLY (-?\d+)").group(1) == "0"
    assert device.expect(r"CONTROL brightness (\S+)").group(1) == "80"
    assert text(device.expect(r"CONTROL name (\S+)").group(1)) == name
    mode, level = device.expect(r"CONTROL color (\S+)").group(1).split(",")
    assert (text(mode), level) == ("night", "7")
    assert not device.seen(r"CONTROL unknown")
    reply = cloud.wait_doc("property", method="control_reply", clientToken=token)
    assert (reply["code"], reply["status"]) == (0, 'set "ok"')
    assert list(reply) == ["method", "code", "clientToken", "status"]

    assert device.call("report", "REPORT") == ["0"]
    doc = cloud.wait_doc("property", method="report")
    assert list(doc) == ["method", "clientToken", "params"]
    assert doc["clientToken"].startswith(f"{DEVICE.product_id}-{DEVICE.device_name}-")
    assert doc["params"] == {"power_switch": True, "brightness": 80, "temperature": 21.5, "name": name,
                             "color": {"mode": "night", "level": 7}}


def test_null_control_value_changes_nothing(device, cloud):
    cloud.send_control({"brightness": None, "name": "null"})
    assert text(device.expect(r"CONTROL name (\S+)").group(1)) == "null"  # a string, not the literal
    assert not device.seen(r"CONTROL brightness")
    assert device.call("report brightness", "REPORT") == ["0"]
    assert cloud.wait_doc("property", method="report")["params"] == {"brightness": 50}


def test_get_status_hands_over_the_pending_control_and_clears_it(device, cloud):
    cloud.pending_control = {"brightness": 33, "temperature": -4.25}
    device.send("get_status")
    assert device.expect(r"CONTROL brightness (\S+)").group(1) == "33"
    assert device.expect(r"CONTROL temperature (\S+)").group(1) == "-4.250"
    assert device.expect(r"GET_STATUS (\S+)").group(1) == "0"
    get = cloud.wait_doc("property", method="get_status")
    clear = cloud.wait_doc("property", method="clear_control")
    assert clear["clientToken"] == get["clientToken"]
    assert cloud.pending_control is None
    # The control reply answers the get_status token: that is the control's.
    assert cloud.wait_doc("property", method="control_reply")["clientToken"] == get["clientToken"]


def test_refused_and_unanswered_reports(device, cloud):
    cloud.codes["report"] = 5
    assert device.call("report", "REPORT") == ["-204"]
    cloud.silent.add("report")
    assert device.call("report_async 1000 brightness", "REPORT_ASYNC") == ["0"]
    method, ack, context, _ = device.expect(r"REPLY (.*)$", timeout=30).group(1).split()
    assert (method, ack, context) == ("1", "-2", "1")  # REPORT timed out, with its context


def test_system_information_report(device, cloud):
    assert device.call("sysinfo", "SYSINFO") == ["0"]
    doc = cloud.wait_doc("property", method="report_info")
    assert doc["params"] == {"fw_ver": "1.0.0", "module_hardinfo": 'ipc "x"', "device_label": {"append_info": "lab"}}


def test_action_runs_and_is_answered(device, cloud):
    token = cloud.send_action("blink", {"times": 4, "label": 'tab\t"x"'}, timestamp=1700000123)
    fields = device.expect(r"ACTION blink (.*)$").group(1).split()
    assert (text(fields[0]), fields[1], text(fields[2]), fields[3]) == (token, "4", 'tab\t"x"', "1700000123")
    assert device.expect(r"ACTION_REPLY (-?\d+)").group(1) != "-1"
    reply = cloud.wait_doc("action", method="action_reply", clientToken=token)
    assert list(reply) == ["method", "clientToken", "code", "status", "response"]
    assert (reply["code"], reply["status"], reply["response"]) == (0, "blinked", {"done": 1, "count": 8})


def test_action_without_its_inputs_is_not_run(device, cloud):
    cloud.send_action("blink", {"times": 4})
    cloud.send_action("blink", None)
    token = cloud.send_action("blink", {"times": 1, "label": "ok"})
    assert text(device.expect(r"ACTION blink (\S+)").group(1)) == token
    assert len(cloud.all_docs("action", method="action_reply")) <= 1


def test_event_posts_are_answered(device, cloud):
    assert int(device.call("event 1 1700000000", "EVENT")[0]) > 0
    doc = cloud.wait_doc("event", method="event_post")
    assert list(doc) == ["method", "clientToken", "eventId", "type", "timestamp", "params"]
    assert (doc["eventId"], doc["type"], doc["timestamp"]) == ("alarm", "alert", 1700000000000)
    assert doc["params"] == {"text": 'motion "front"', "level": 2, "on": 1}
    reply = text(device.expect(r"EVENT_REPLY (\S+)").group(1))
    assert doc["clientToken"] in reply

    assert int(device.call("event 2", "EVENT")[0]) > 0
    multi = cloud.wait_doc("event", method="events_post")
    assert [e["eventId"] for e in multi["events"]] == ["alarm", "status"]
    assert multi["events"][1] == {"eventId": "status", "type": "info", "timestamp": 0, "params": {"level": 2}}
    assert multi["clientToken"] in text(device.expect(r"EVENT_REPLY (\S+)").group(1))

    assert int(device.call('event_raw {"eventId":"raw","type":"info","timestamp":0,"params":{}}', "EVENT_RAW")[0]) > 0
    raw = cloud.wait_doc("event", method="events_post", where=lambda d: d["events"][0]["eventId"] == "raw")
    assert raw["events"] == [{"eventId": "raw", "type": "info", "timestamp": 0, "params": {}}]


def test_template_built_on_a_running_client_after_broker_restarts(folder):
    # The client's yield thread runs and has reconnected to a restarted broker (any number of
    # times): the template built on it then subscribes its three topics and returns.
    with broker_session([DEVICE], folder) as b:
        log = os.path.join(folder, "probe.log")
        p = Probe(DEVICE, log, program="dt_probe", mode="late")
        try:
            assert p.expect(r"CONSTRUCT (\w+)", timeout=40).group(1) == "ok"
            for _ in range(2):
                b.restart(down_s=3)
                wait_for(lambda: p.call("connected", "CONNECTED", timeout=15) == ["1"], timeout=60,
                         what="reconnected")
            since = len(b.log_text())
            assert p.call("template", "TEMPLATE", timeout=40)[0] == "ok"
            subscribed = re.findall(r"\$thing/down/(property|event|action)/", b.log_text()[since:])
            assert sorted(set(subscribed)) == ["action", "event", "property"], subscribed
        finally:
            assert p.close() == 0
