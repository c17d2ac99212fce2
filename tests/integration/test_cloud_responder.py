"""The stand-in cloud's responder keeps answering after its own connection to the broker was
lost: a busy machine can make the broker drop it (a keep-alive missed), and the client's loop
reconnects with a clean session, so without subscribing again every later run of a test module
would wait for a cloud time that never comes."""
import json
import queue

import paho.mqtt.client as mqtt

from cloud.broker import Broker, make_identity
from cloud.responder import Responder
from dm_session import wait_for

DEVICE = make_identity("EKRESP0001", "cam-resp")


def ask_time(broker, client_id):
    """A device-side client on the plain listener asks for the time; the answer's payload."""
    got = queue.Queue()
    c = broker.cloud_client(client_id)
    try:
        c.on_message = lambda _c, _u, m: got.put(json.loads(m.payload))
        topic = "$sys/operation/result/%s/%s" % (DEVICE.product_id, DEVICE.device_name)
        result, mid = c.subscribe(topic, 1)
        assert result == mqtt.MQTT_ERR_SUCCESS
        # Asked until answered: the subscription may not be in place for the first request.
        def answered():
            c.publish("$sys/operation/%s/%s" % (DEVICE.product_id, DEVICE.device_name),
                      json.dumps({"type": "get", "resource": ["time"]}), qos=1)
            try:
                return got.get(timeout=1)
            except queue.Empty:
                return None
        return wait_for(answered, timeout=60, what="the time answer")
    finally:
        c.disconnect()
        c.loop_stop()


def test_the_time_is_answered_again_after_the_broker_dropped_the_responder():
    with Broker([DEVICE]) as broker:
        responder = Responder(broker)
        try:
            responder.serve_time()
            assert "time" in ask_time(broker, "dev-before")
            broker.restart()  # every client dropped; the ports stay
            wait_for(lambda: responder.reconnects >= 1 and responder.client.is_connected(), timeout=60,
                     what="the responder's reconnect")
            answer = ask_time(broker, "dev-after")
            assert answer["type"] == "get" and answer["time"] > 0 and answer["ntptime1"] >= answer["time"] * 1000
            assert not responder.errors, responder.errors
        finally:
            responder.close()
