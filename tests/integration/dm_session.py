"""A camera on the SDK's connection core (dm_probe) brought online against the local cloud:
mosquitto over TLS-PSK, the responder as template cloud and time service, and the gateway
stand-in over HTTPS. Use inside a private network namespace, where the broker and the gateway
take the settings' fixed ports."""
import os
import time
from contextlib import contextmanager

from cloud.gateway import GatewayServer
from cloud.template_cloud import TemplateCloud
from cloud_session import broker_session, responder_session
from mqtt_probe import Probe

GATEWAY_PORT = 18446


@contextmanager
def dm_cloud(identity, folder):
    """(broker, responder, gateway) for one test; the responder answers the template and time."""
    with broker_session([identity], folder) as b, responder_session(b) as r, \
            GatewayServer({identity.product_id + "/" + identity.device_name: identity.device_secret},
                          tls=True, port=GATEWAY_PORT) as gw:
        TemplateCloud(r, identity)
        r.serve_time()
        yield b, r, gw


def keep_output(p, folder, name="device.out"):
    """The device's output (its log lines go to standard output) beside the other logs."""
    with open(os.path.join(folder, name), "a") as f:
        f.writelines(l + "\n" for l in list(p.lines) if isinstance(l, str))


def start_online(identity, folder, store, **options):
    """A dm_probe that came online."""
    p = Probe(identity, os.path.join(folder, "probe.log"), program="../video_sdk/dm_probe",
              store=str(store), **options)
    try:
        assert p.expect(r"RC dm_init (-?\d+)", timeout=30).group(1) == "0"
        p.expect(r"ONLINE (\d+)", timeout=40)
    except BaseException:
        p.close()
        keep_output(p, folder)
        raise
    return p


def stop(p, folder):
    """Ends the device with "quit"; it must exit cleanly."""
    p.send("quit")
    try:
        p.expect("EXIT", timeout=90)
    finally:
        keep_output(p, folder)
    assert p.proc.wait(timeout=30) == 0


@contextmanager
def online_device(identity, folder, store, **options):
    p = start_online(identity, folder, store, **options)
    try:
        yield p
    except BaseException:
        p.close()  # quit, or killed by its pid: no device is left to join the next test's broker
        keep_output(p, folder)
        raise
    stop(p, folder)


def rc(device, line, timeout=15.0):
    return int(device.call(line, "RC " + line.split()[0], timeout=timeout)[0])


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)  # polling state another process writes; the deadline bounds it
