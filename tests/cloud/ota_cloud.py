"""The device cloud's firmware service on MQTT, played over a Responder: it
answers every version report ("report_version_rsp") and, while an update is
set, announces it after each report of another version on the device's
"$ota/update" topic (a device that runs the update's version is not offered it
again); it records every report with its arrival time. Payloads are parsed with json.loads
(a malformed one raises in the handler and lands in the Responder's errors).

    ota = OtaCloud(responder, identity)         # version_result="1": refuses; None: no code
    ota.announce(url, "2.0.0", data)            # md5 and size from the bytes
    ota.wait_state("done")
"""
import hashlib
import json
import threading
import time


class OtaCloud:
    def __init__(self, responder, identity, version_result="0"):
        self.r = responder
        self.ident = identity
        self.version_result = version_result
        self.update = None  # the announcement sent after each version report
        self.reports = []  # (monotonic time, document)
        self._cond = threading.Condition()
        responder.route(f"$ota/report/{identity.product_id}/{identity.device_name}", self._on_report, qos=1)

    @property
    def down(self):
        return f"$ota/update/{self.ident.product_id}/{self.ident.device_name}"

    def announce(self, url, version, data=None, md5=None, size=None, url2=None, **extra):
        msg = {"type": "update_firmware", "version": version, "url": url,
               "md5sum": md5 if md5 is not None else hashlib.md5(data).hexdigest(),
               "file_size": size if size is not None else len(data)}
        if url2:
            msg["url2"] = url2
        msg.update(extra)
        self.update = msg

    def _on_report(self, _responder, _topic, payload):
        doc = json.loads(payload.decode("utf-8"))  # raises on a malformed payload
        with self._cond:
            self.reports.append((time.monotonic(), doc))
            self._cond.notify_all()
        if doc.get("type") == "report_version":
            answer = {"type": "report_version_rsp", "result_code": self.version_result,
                      "result_msg": "", "version": doc["report"]["version"]}
            if self.version_result is None:  # an answer without a code
                del answer["result_code"]
            self.r.publish(self.down, answer, qos=1)
            if self.update and self.update["version"] != doc["report"]["version"]:
                self.r.publish(self.down, self.update, qos=1)

    def progress(self):
        """(time, state, percent or None, result_code, version) of every progress report."""
        with self._cond:
            out = []
            for t, doc in self.reports:
                if doc.get("type") == "report_progress":
                    p = doc["report"]["progress"]
                    out.append((t, p["state"], p.get("percent"), p["result_code"], doc["report"]["version"]))
            return out

    def versions(self):
        with self._cond:
            return [doc["report"]["version"] for _, doc in self.reports if doc.get("type") == "report_version"]

    def wait_state(self, state, timeout=20.0, result_code=None):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for p in self.progress():
                    if p[1] == state and (result_code is None or p[3] == result_code):
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {state} report; got {self.progress()}")
                self._cond.wait(left)
