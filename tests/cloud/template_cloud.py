"""The device cloud's data template on MQTT, played over a Responder: it answers
report, report_info, get_status (with "data.control" when a control is pending)
and clear_control, answers event posts, sends control and action messages, and
records every upstream document. Every payload a device sends is parsed with
json.loads: one that is not valid JSON raises in the handler, which the
Responder records in its errors (a test checks they are empty).

    cloud = TemplateCloud(responder, identity)
    token = cloud.send_control({"brightness": 80})
    reply = cloud.wait_doc("property", method="control_reply", clientToken=token)
"""
import itertools
import json
import threading
import time


class TemplateCloud:
    def __init__(self, responder, identity, codes=None):
        self.r = responder
        self.ident = identity
        self.codes = dict(codes or {})  # method -> reply code (0 when absent)
        self.silent = set()  # methods left unanswered
        self.pending_control = None  # "data.control" of the next get_status reply
        self.reported = {}
        self.docs = []  # (kind, document, monotonic time) of every upstream message
        self._cond = threading.Condition()
        self._tokens = itertools.count(1)
        pid, name = identity.product_id, identity.device_name
        for kind in ("property", "event", "action"):
            responder.route(f"$thing/up/{kind}/{pid}/{name}", self._handler(kind), qos=1)

    def down(self, kind):
        return f"$thing/down/{kind}/{self.ident.product_id}/{self.ident.device_name}"

    def _handler(self, kind):
        def handle(_responder, _topic, payload):
            doc = json.loads(payload.decode("utf-8"))  # raises on a malformed payload
            assert isinstance(doc, dict), payload
            with self._cond:
                self.docs.append((kind, doc, time.monotonic()))
                self._cond.notify_all()
            getattr(self, "_on_" + kind)(doc)

        return handle

    def _reply(self, kind, method, doc, **extra):
        if method in self.silent:
            return
        body = {"method": method + "_reply", "clientToken": doc.get("clientToken"),
                "code": self.codes.get(method, 0), "status": "some status"}
        body.update(extra)
        self.r.publish(self.down(kind), body, qos=0)

    def _on_property(self, doc):
        method = doc.get("method")
        if method == "report":
            self.reported.update(doc.get("params", {}))
            self._reply("property", method, doc)
        elif method == "report_info":
            self._reply("property", method, doc)
        elif method == "get_status":
            data = {"reported": dict(self.reported)}
            if self.pending_control is not None:
                data["control"] = self.pending_control
            self._reply("property", method, doc, data=data)
        elif method == "clear_control":
            self.pending_control = None
            self._reply("property", method, doc)
        # control_reply is only recorded

    def _on_event(self, doc):
        if "event" not in self.silent:
            self.r.publish(self.down("event"), {"method": "event_reply", "clientToken": doc.get("clientToken"),
                                                "code": 0, "status": "", "data": {}}, qos=0)

    def _on_action(self, doc):
        pass  # action replies are only recorded

    def new_token(self, prefix):
        return f"{prefix}-{next(self._tokens)}"

    def send_control(self, params, token=None):
        token = token or self.new_token("control")
        self.r.publish(self.down("property"), {"method": "control", "clientToken": token, "params": params}, qos=0)
        return token

    def send_action(self, action_id, params, timestamp=1700000000, token=None):
        token = token or self.new_token("action")
        msg = {"method": "action", "clientToken": token, "actionId": action_id, "timestamp": timestamp}
        if params is not None:
            msg["params"] = params
        self.r.publish(self.down("action"), msg, qos=0)
        return token

    def wait_doc(self, kind, timeout=10.0, where=None, **fields):
        """The first upstream document of kind whose fields equal the given ones
        (and for which where(doc) holds, when given)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for k, doc, _ in self.docs:
                    if k == kind and all(doc.get(f) == v for f, v in fields.items()) and (not where or where(doc)):
                        return doc
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {kind} document with {fields}; got {self.docs[-5:]}")
                self._cond.wait(left)

    def all_docs(self, kind, **fields):
        with self._cond:
            return [d for k, d, _ in self.docs if k == kind and all(d.get(f) == v for f, v in fields.items())]
