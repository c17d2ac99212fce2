"""Binding the camera to an app account over the device cloud's service topic, against
mosquitto and the responder answering on $thing/down/service: the token reaches the cloud as
sent (escaped in JSON), a reply that carries a client token completes only the call of that
token, one without (as the cloud writes them) the waiting call of its method, and a refusing or
silent cloud ends in the timeout error. Runs in a private network namespace."""
import json

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud_session import folder_fixture
from dm_session import dm_cloud, online_device, rc
from mqtt_probe import broker_host

DEVICE = make_identity("EKTEST0121", "bind01")
UP = f"$thing/up/service/{DEVICE.product_id}/{DEVICE.device_name}"
DOWN = f"$thing/down/service/{DEVICE.product_id}/{DEVICE.device_name}"
TIMEOUT_ERR = -206

folder = folder_fixture("app_bind")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(DEVICE.product_id)])


class ServiceCloud:
    """Answers each request with what `answer` says: None (silence) or (which token, code[,
    method]), which token being "own", "previous" (the token of the request before) or "none"
    (no client token, as the cloud writes its replies); the method is the request's reply unless
    given."""

    def __init__(self, responder):
        self.r = responder
        self.requests = []  # (raw payload, document)
        self.answer = lambda doc: ("own", 0)
        responder.route(UP, self._on_request, qos=0)

    def _on_request(self, _r, _topic, payload):
        doc = json.loads(payload)
        previous = self.requests[-1][1]["clientToken"] if self.requests else "none"
        self.requests.append((payload.decode(), doc))
        plan = self.answer(doc)
        if plan is None:
            return
        which, code = plan[:2]
        method = plan[2] if len(plan) > 2 else doc["method"].replace("_request", "") + "_reply"
        reply = {"method": method, "code": code}
        if which != "none":
            reply["clientToken"] = doc["clientToken"] if which == "own" else previous
        self.r.publish(DOWN, reply, qos=0)


@pytest.fixture
def cloud(folder):
    with dm_cloud(DEVICE, folder) as (_b, r, _gw):
        yield ServiceCloud(r)


@pytest.fixture
def device(folder, tmp_path, cloud):
    with online_device(DEVICE, folder, tmp_path) as p:
        yield p
        # The binding waits for its subscription and its reply without holding the connection's
        # client: the SDK's check of its waits said nothing.
        held = [l for l in p.lines if isinstance(l, str) and "while this thread holds the MQTT client" in l]
        assert not held, held


def test_bind_token_reaches_the_cloud_escaped_and_the_reply_completes_it(device, cloud):
    token = 'qr"code\\x{1}'
    assert rc(device, f"bind {token} 20000", timeout=40) == 0
    raw, doc = cloud.requests[-1]
    assert doc["params"] == {"token": token}
    assert list(doc) == ["method", "clientToken", "params"] and doc["method"] == "app_bind_token"
    pid, stamp = doc["clientToken"].rsplit("-", 1)
    assert pid == DEVICE.product_id and stamp.isdigit()
    assert raw == json.dumps(doc, separators=(",", ":")).replace('"params":', '"params": ')

    assert rc(device, "unbind 20000", timeout=40) == 0
    raw, doc = cloud.requests[-1]
    assert doc == {"method": "unbind_device_request", "clientToken": doc["clientToken"],
                   "deviceName": DEVICE.device_name, "productId": DEVICE.product_id}
    assert raw == json.dumps(doc, separators=(", ", ":"))


# command, how the cloud answers
UNSUCCESSFUL = [
    ("bind tok-1 1500", lambda doc: ("own", 7)),       # refused: waits out its timeout
    ("bind tok-2 1500", lambda doc: None),             # silent
    ("bind tok-3 1500", lambda doc: ("previous", 0)),  # a late answer to the call before
    ("unbind 1500", lambda doc: ("own", 1)),
    ("unbind 1500", lambda doc: ("previous", 0)),
    ("bind tok-4 0", lambda doc: None),                # no time at all
]


def test_calls_without_their_own_successful_reply_time_out(device, cloud):
    for command, answer in UNSUCCESSFUL:
        cloud.answer = answer
        assert rc(device, command, timeout=40) == TIMEOUT_ERR, command
    # The cloud answering again completes the next call at once.
    cloud.answer = lambda doc: ("own", 0)
    assert rc(device, "bind tok-5 20000", timeout=40) == 0


def test_replies_without_a_client_token_complete_the_call_of_their_method(device, cloud):
    # The cloud's replies carry "method" and "code" only: such a reply answers the waiting call
    # of its method. A token that names another call, a refusal, or the reply of the other
    # method does not.
    cloud.answer = lambda doc: ("none", 0)
    assert rc(device, "bind tok-n 20000", timeout=40) == 0
    assert rc(device, "unbind 20000", timeout=40) == 0
    for command, answer in [("bind tok-r 1500", lambda doc: ("none", 5)),
                            ("bind tok-o 1500", lambda doc: ("none", 0, "unbind_device_reply")),
                            ("unbind 1500", lambda doc: ("none", 0, "app_bind_token_reply"))]:
        cloud.answer = answer
        assert rc(device, command, timeout=40) == TIMEOUT_ERR, command
