"""Pieces of the integration tests that run a probe device against the local
cloud's broker: the per-test log folder, the broker and responder for the
length of a test, and a probe started up to its construction."""
import os
from contextlib import contextmanager

import pytest

from cloud import netns
from cloud.broker import Broker
from cloud.responder import Responder
from mqtt_probe import Probe, broker_host, log_dir, tls_port


def private_network_fixture(identity):
    """A module-wide fixture: the module's tests run in a private network namespace, where
    the broker takes the settings' fixed TLS port and identity's broker host resolves to
    127.0.0.1."""
    @pytest.fixture(scope="module", autouse=True)
    def private_network():
        netns.enter_private_network([broker_host(identity.product_id)])
    return private_network


def folder_fixture(group):
    """The fixture `folder`: the log folder of each test of the group."""
    @pytest.fixture
    def folder(request):
        return log_dir(group, request)
    return folder


def cloud_fixture(identity, make_cloud, name="cloud"):
    """A fixture giving each test a broker and a responder, played by make_cloud(responder, identity)."""
    @pytest.fixture(name=name)
    def cloud(folder):
        with broker_session([identity], folder) as b, responder_session(b) as r:
            yield make_cloud(r, identity)
    return cloud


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
