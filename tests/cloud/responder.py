"""The device cloud's MQTT side: a client on the broker's plain listener that
records what devices send and answers requests through routes.

Remember that '#' and '+' at the start of a filter do not match topics
beginning with '$': device topics ("$sys/...", "$thing/...") are routed by
filters that spell the '$' level out.
"""
import json
import threading
import time

import paho.mqtt.client as mqtt


class Responder:
    def __init__(self, broker, client_id="ek-responder"):
        self._cond = threading.Condition()
        self.messages = []  # every message received, in order: (topic, payload bytes, qos)
        self._routes = []  # (filter, handler(responder, topic, payload))
        self.client = broker.cloud_client(client_id)
        self.client.on_message = self._on_message
        self.errors = []  # exceptions raised by handlers: a test checks it is empty
        self._qos = {}  # topic filter: qos, to subscribe again after a reconnect
        self.reconnects = 0
        self.client.on_connect = self._on_connect

    def _on_connect(self, client, _userdata, _flags, rc):
        # The loop reconnects by itself when the broker dropped this client (a keep-alive missed
        # on a busy machine); the session is clean, so every route is subscribed again, or
        # nothing would be answered from then on.
        if rc != 0:
            return
        self.reconnects += 1
        for flt, qos in list(self._qos.items()):
            client.subscribe(flt, qos)

    def _on_message(self, _client, _userdata, msg):
        with self._cond:
            self.messages.append((msg.topic, bytes(msg.payload), msg.qos))
            self._cond.notify_all()
        for flt, handler in list(self._routes):
            if mqtt.topic_matches_sub(flt, msg.topic):
                try:
                    handler(self, msg.topic, bytes(msg.payload))
                except Exception as e:  # noqa: BLE001 - reported to the test
                    self.errors.append(e)

    def route(self, topic_filter, handler, qos=1, timeout=5.0):
        """Subscribes topic_filter and calls handler for every message on it; returns once subscribed."""
        # The SUBACK may be handled before subscribe() returns its mid: note every mid acknowledged.
        acked = set()
        done = threading.Condition()
        prev = self.client.on_subscribe

        def on_sub(c, u, mid, granted):
            with done:
                acked.add(mid)
                done.notify_all()
            if prev:
                prev(c, u, mid, granted)

        self.client.on_subscribe = on_sub
        self._routes.append((topic_filter, handler))
        self._qos[topic_filter] = max(qos, self._qos.get(topic_filter, 0))
        rc, sub_mid = self.client.subscribe(topic_filter, qos)
        assert rc == mqtt.MQTT_ERR_SUCCESS
        with done:
            if not done.wait_for(lambda: sub_mid in acked, timeout):
                raise TimeoutError(f"no SUBACK for {topic_filter}")
        self.client.on_subscribe = prev
        return self

    def watch(self, topic_filter, qos=1):
        """Records messages on topic_filter without answering them."""
        return self.route(topic_filter, lambda *_: None, qos)

    def publish(self, topic, payload, qos=1, retain=False):
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload)
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        # From a handler (on the client's own loop thread) waiting would stall the loop.
        if threading.current_thread() is not getattr(self.client, "_thread", None):
            info.wait_for_publish(5)
        return info

    def wait_message(self, predicate, timeout=10.0, start=0):
        """The first recorded message from index start on for which predicate(topic, payload) holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.messages):
                    topic, payload, qos = self.messages[i]
                    if predicate(topic, payload):
                        return topic, payload, qos
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching message")
                self._cond.wait(left)

    # --- system topic: cloud time -------------------------------------------------

    def serve_time(self, clock_ms=lambda: int(time.time() * 1000), with_ntp=True):
        """Answers every "$sys/operation/<pid>/<name>" time request on the device's result topic."""

        def answer(responder, topic, payload):
            _, _, pid, name = topic.split("/", 3)
            req = json.loads(payload)
            if req.get("type") != "get" or "time" not in req.get("resource", []):
                return
            now = clock_ms()
            reply = {"type": "get", "time": now // 1000}
            if with_ntp:
                reply["ntptime1"] = now
                reply["ntptime2"] = now
            responder.publish(f"$sys/operation/result/{pid}/{name}", reply, qos=0)

        return self.route("$sys/operation/+/+", answer)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()
