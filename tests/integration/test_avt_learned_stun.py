"""The STUN host the cloud names reaches the P2P library: a camera on the SDK's connection core
(tests/video_sdk/dm_probe) learns the P2P module's host from the gateway stand-in's DNS
configuration, then starts its AV transport, whose P2P library detects its NAT with the relay
stand-in (tests/cloud/agent.py) on a second loopback address, over UDP or, when the P2P
configuration says so, over TCP. Nobody answers STUN at the built-in host (127.0.0.1 in the
local profile). A learned host that is no host name is refused and the built-in host probed.
Runs in a private network namespace, where the broker, the gateway and the agent take the
settings' fixed ports."""
import json
import os
import re
import subprocess
import sys

import pytest

from cloud import netns
from cloud.broker import make_identity
from cloud.gateway import P2P_CONFIG
from cloud_session import folder_fixture
from dm_session import dm_cloud, online_device, rc, wait_for
from mqtt_probe import broker_host
from line_reader import LineReader

DEVICE = make_identity("EKTEST0031", "stun01")
CFG_NAME = "mr_ekora_cfg.conf"
STUN_PORT = 20002  # the port of the library's STUN records
LEARNED = "stun.lab.test"
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

folder = folder_fixture("avt_learned_stun")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    netns.enter_private_network([broker_host(DEVICE.product_id), (LEARNED, "127.0.0.2")])
    # A loopback address besides 127.0.0.1, as a host's own address: name look-ups that ask
    # for configured addresses only (the library's) find nothing while 127.0.0.1 is alone.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)


class Agent:
    """The relay stand-in answering STUN on two addresses, its bindings logged; stopped by pid."""

    def __init__(self, ips, tcp):
        args = [sys.executable, "-m", "cloud.agent", "--ip", ips[0], "--ip", ips[1], "--port", str(STUN_PORT),
                "--log-bindings"] + (["--tcp"] if tcp else [])
        self.proc = subprocess.Popen(args, cwd=TESTS_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     env=dict(os.environ, PYTHONPATH=TESTS_DIR, PYTHONDONTWRITEBYTECODE="1"))
        self.out = LineReader(self.proc.stdout, "agent")
        self.lines = self.out.lines
        self.wait(r"^ready$")

    def wait(self, pattern, timeout=60.0):
        return self.out.wait(pattern, timeout).string

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def stored(tmp_path):
    try:
        with open(tmp_path / CFG_NAME) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def dns_entry(ip_list, backup):
    return {"DomainList": [{"Name": "stun", "Domain": LEARNED, "Backup": backup,
                            "IPList": [{"IP": ip, "ISP": "lo"} for ip in ip_list]}]}


# kind, the DNS answer, the host the device keeps, where the agent listens, what is queried.
CASES = [
    ("udp", dns_entry(["127.0.0.2"], "stun-backup.lab.test"), LEARNED, ("127.0.0.2", "127.0.0.3"), LEARNED),
    ("tcp", dns_entry(["127.0.0.2"], "stun-backup.lab.test"), LEARNED, ("127.0.0.2", "127.0.0.3"), LEARNED),
    # The domain resolves outside the list: the backup is kept, a short address form that a
    # resolver would read as 127.0.0.2. Refused: the built-in host is probed.
    ("udp", dns_entry(["10.0.0.1"], "127.2"), "127.2", ("127.0.0.1", "127.0.0.3"), "127.0.0.1"),
]


@pytest.mark.parametrize("kind,dns,kept,agent_ips,queried", CASES, ids=["named-udp", "named-tcp", "refused"])
def test_the_p2p_library_probes_the_stun_host_the_dns_configuration_names(folder, tmp_path, kind, dns, kept,
                                                                          agent_ips, queried):
    agent = Agent(agent_ips, tcp=kind == "tcp")
    try:
        with dm_cloud(DEVICE, folder) as (_, _, gw):
            gw.dns_config = dns
            gw.p2p_config = dict(P2P_CONFIG, Protocol=kind.upper())
            with online_device(DEVICE, folder, tmp_path) as device:
                # Learned and written before the transport starts, so its first start asks.
                wait_for(lambda: (stored(tmp_path) or {}).get("domain_cfg", {}).get("zelp_host") == kept,
                         timeout=90, what="the learned STUN host")
                wait_for(lambda: ((stored(tmp_path) or {}).get("p2p_auto_cfg") or {}).get("protocol") == kind,
                         timeout=90, what="the P2P configuration")
                assert rc(device, "avtinit") == 0
                ready = device.expect(r"P2PEVENT (\d+)(.*)", timeout=120)
                assert ready.group(1) == "0", device.lines[-30:]
                assert ready.group(2).strip().startswith("ZELP")
                assert device.seen(r".*query host %s$" % re.escape(queried))
                assert device.seen(r".*learned stun host refused") == (kept != LEARNED)
                bound = agent.wait(r"^binding %s " % kind)
                assert bound.split()[3] == "%s:%d" % (agent_ips[0], STUN_PORT), agent.lines
                assert rc(device, "avtexit") == 0
    finally:
        agent.close()
        with open(os.path.join(folder, "agent.log"), "a") as f:
            f.writelines(line + "\n" for line in agent.lines)
