"""Pieces of the integration tests that run a probe device against the local
cloud's broker: the per-test log folder, the broker and responder for the
length of a test, and a probe started up to its construction."""
import os
from contextlib import contextmanager

from cloud.broker import Broker
from cloud.proc import build_dir
from cloud.responder import Responder
from mqtt_probe import Probe, tls_port


def log_dir(group, request):
    """Logs of one test, kept in the build tree for a look after a failure."""
    d = os.path.join(build_dir(), "test-logs", group, request.node.name)
    os.makedirs(d, exist_ok=True)
    return d


@contextmanager
def broker_session(identities, folder):
    """mosquitto on the settings' TLS port; its log lands in folder."""
    b = Broker(identities, tls_port=tls_port()).start()
    try:
        yield b
    finally:
        b.kill()
        with open(os.path.join(folder, "mosquitto.log"), "w") as f:
            f.write(b.log_text())
        b.close()


@contextmanager
def responder_session(broker):
    r = Responder(broker)
    try:
        yield r
    finally:
        r.close()
    assert not r.errors, r.errors  # a handler that raised, such as on a payload that was no valid JSON


@contextmanager
def probe_session(identity, folder, **options):
    """A probe that constructed its client; it must end cleanly."""
    log = os.path.join(folder, "probe.log")
    p = Probe(identity, log, **options)
    m = p.expect(r"CONSTRUCT (\w+)", timeout=40)
    assert m.group(1) == "ok", open(log).read()[-3000:]
    p.log_path = log
    yield p
    assert p.close() == 0
