"""The P2P net layer in a lab of network namespaces: hosts behind NATs made with
nftables, routers between them, and a core network with "public" addresses where
coturn and the relay stand-in (tests/cloud/agent.py) serve.

    camera ns - NAT ns - core ns (STUN, agent) - NAT ns - viewer ns
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from cloud import nat_lab
from cloud.nat_lab import FULL_CONE, PORT_RESTRICTED, RESTRICTED, SYMMETRIC, UDP_BLOCKED, Lab
from cloud.proc import build_dir

LAB_TOOL = os.path.join(build_dir(), "tests", "p2p", "p2p_lab")
PY = "/usr/bin/python3"
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUN_IPS = ("11.0.0.1", "11.0.0.2")
STUN_PORT = 3478

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"),
                                reason="the lab needs root and nftables")


def lab_tool(lab, ns, *args, timeout=90):
    out = lab.run(ns, LAB_TOOL, *args, check=False, timeout=timeout)
    text = out.stdout.decode(errors="replace")
    assert out.returncode == 0, text + out.stderr.decode(errors="replace")
    res = {"gateway": []}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if not sep:
            continue
        if key == "gateway":
            res["gateway"].append(value)
        else:
            res[key] = value
    return res


# --- trace route -------------------------------------------------------------

def chain(lab, routers, target_ip):
    """camera - router 1 - ... - core; each router (address, silent) answers
    from `address` on its camera-facing link, a silent one never sends
    time-exceeded. The core holds target_ip, where nothing listens."""
    hosts = [lab.host("cam")] + [lab.host(f"r{i}", forwarding=True) for i in range(len(routers))]
    core = lab.host("core")
    hosts.append(core)
    subnets = []
    for i, (address, silent) in enumerate(routers):
        prefix = address.rsplit(".", 1)[0]
        far = f"{prefix}.{(int(address.rsplit('.', 1)[1]) % 250) + 2}"
        lab.veth(hosts[i], f"{far}/24", hosts[i + 1], f"{address}/24")
        subnets.append((f"{prefix}.0/24", far, address))
        if silent:
            lab.silence(hosts[i + 1])
    # The last router reaches the core on its own link.
    lab.veth(hosts[-2], "11.9.0.1/24", core, f"{target_ip}/24" if target_ip.startswith("11.9.0.") else "11.9.0.2/24")
    if not target_ip.startswith("11.9.0."):
        lab.run(core, "ip", "addr", "add", f"{target_ip}/32", "dev", "lo")
    for i in range(len(hosts) - 1):
        # Toward the core: the next hop's camera-facing address.
        nxt = subnets[i][2] if i < len(subnets) else "11.9.0.2"
        if i < len(subnets):
            lab.route(hosts[i], "default", nxt)
        elif target_ip.startswith("11.9.0.") is False:
            lab.route(hosts[i], f"{target_ip}/32", "11.9.0.2")
    # Back toward the camera: every earlier subnet via the previous hop.
    for i in range(1, len(hosts)):
        back = subnets[i - 1][1] if i - 1 < len(subnets) else "11.9.0.1"
        for j, (net, _, _) in enumerate(subnets):
            if j < i - 1:
                lab.route(hosts[i], net, back)
    return hosts[0]


@pytest.mark.parametrize("routers,gateways,ttl", [
    # Two private routers answer and the third stays silent: four probes at
    # TTL 3, then the run ends with the TTL one past the silent hop.
    ([("192.168.1.1", False), ("100.64.0.1", False), ("100.65.0.1", True)],
     ["192.168.1.1", "100.64.0.1", ""], 4),
    # A public router ends the run at its hop.
    ([("192.168.1.1", False), ("11.5.0.1", False)], ["192.168.1.1", "11.5.0.1"], 2),
    # A silent first hop is passed over; the target's port-unreachable ends it.
    ([("192.168.1.1", True)], [""], 2),
], ids=["silent-third-hop", "public-router", "silent-first-hop"])
def test_trace_route(routers, gateways, ttl):
    with Lab() as lab:
        cam = chain(lab, routers, "11.9.0.2")
        res = lab_tool(lab, cam, "trace", "11.9.0.2:9")
        assert "error" not in res, res
        assert [g.rsplit(":", 1)[0] for g in res["gateway"]] == gateways
        assert int(res["ttl"]) == ttl


# --- NAT detection -----------------------------------------------------------

def stun_ready(lab, ns, ip, port, deadline=20.0):
    """Waits until a Binding Request to ip:port is answered from the namespace."""
    script = (
        "import socket,struct,sys,time\n"
        f"end=time.monotonic()+{deadline}\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.2)\n"
        "req=struct.pack('!HH',1,0)+bytes(range(16))\n"
        "while time.monotonic()<end:\n"
        f"    s.sendto(req,('{ip}',{port}))\n"
        "    try:\n"
        "        d=s.recv(2048)\n"
        "        if d[:2]==b'\\x01\\x01': sys.exit(0)\n"
        "    except OSError: pass\n"
        "sys.exit(1)\n")
    assert lab.run(ns, PY, "-c", script, check=False).returncode == 0, f"no STUN answer from {ip}:{port}"


class Core:
    """The core namespace on a bridge with the two STUN addresses, serving
    coturn or the relay stand-in there."""

    def __init__(self, lab):
        self.lab = lab
        self.ns = lab.host("core")
        lab.bridge(self.ns, "inet", [f"{ip}/24" for ip in STUN_IPS])
        self.procs = []
        self.tmp = tempfile.TemporaryDirectory(prefix="ek-lab-")
        self.agent_log = os.path.join(self.tmp.name, "agent.log")

    def coturn(self, port=STUN_PORT):
        args = ["turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "--no-auth",
                "--log-file=stdout", "--simple-log", f"--pidfile={self.tmp.name}/pid",
                f"--userdb={self.tmp.name}/db", f"--listening-port={port}", f"--alt-listening-port={port + 1}"]
        args += [f"--listening-ip={ip}" for ip in STUN_IPS]
        self.procs.append(self.lab.popen(self.ns, *args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        stun_ready(self.lab, self.ns, STUN_IPS[0], port)

    def agent(self, port=STUN_PORT):
        log = open(self.agent_log, "wb")
        self.procs.append(self.lab.popen(self.ns, PY, "-m", "cloud.agent", "--ip", STUN_IPS[0], "--ip", STUN_IPS[1],
                                         "--port", port, stdout=log, stderr=subprocess.STDOUT, cwd=TESTS_DIR,
                                         env={"PYTHONPATH": TESTS_DIR, "PYTHONDONTWRITEBYTECODE": "1"}))
        log.close()
        stun_ready(self.lab, self.ns, STUN_IPS[0], port)

    def agent_lines(self):
        with open(self.agent_log) as f:
            return [line.split() for line in f if line.strip() and line.split()[0] in ("relay", "refuse")]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.tmp.cleanup()


@pytest.fixture
def lab():
    with Lab() as lab:
        lab.core = Core(lab)
        try:
            yield lab
        finally:
            lab.core.close()


# What the detector makes of each NAT of the lab.
DETECTED = {
    FULL_CONE: "FullCone",
    RESTRICTED: "RestrictedCone",
    PORT_RESTRICTED: "PortRestrictedCone",
    SYMMETRIC: "Symmetric",
    UDP_BLOCKED: "Blocked",
}


# The detector asks the second address (same port) before the answer from the
# second address and port: an address-restricted NAT has then let that address
# in, and passes for a full cone.
@pytest.mark.parametrize("server", ["coturn", "agent"])
@pytest.mark.parametrize("kind", nat_lab.NAT_KINDS)
def test_detected_nat_type(lab, kind, server):
    getattr(lab.core, server)()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", kind)
    res = lab_tool(lab, cam, "detect", f"{STUN_IPS[0]}:{STUN_PORT}")
    assert res["nat"] == DETECTED[kind], res
    if kind != UDP_BLOCKED:
        assert res["outer"].startswith("11.0.0.11:"), res
        assert res["inner"].startswith("192.168.1.2:"), res


# --- the relay stand-in --------------------------------------------------------

SIDE = r"""
import socket, struct, sys, time
agent = (sys.argv[1], int(sys.argv[2]))
mode = sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
s.settimeout(0.2)
def addr(a): return struct.pack("!H", a[1]) + socket.inet_aton(a[0])
def unaddr(b): return (socket.inet_ntoa(b[2:6]), struct.unpack("!H", b[:2])[0])
req = struct.pack("!HH", 1, 0) + bytes(range(16))
outer = None
while outer is None:
    s.sendto(req, agent)
    try:
        d = s.recv(2048)
        outer = unaddr(d[26:32])  # MAPPED-ADDRESS: port and address after 0, family
    except OSError: pass
print("outer=%s:%d" % outer, flush=True)
peer = unaddr(bytes.fromhex(sys.stdin.readline().strip()))
def relay(claimed):
    head = bytes([6, 0xFC]) + addr(peer) + addr(peer) + bytes([0, 0]) + addr(agent) + addr(claimed)
    s.sendto(head + b"\x04\xff hello from " + mode.encode(), agent)
if mode == "spoof":
    relay(("11.0.0.99", 1))
    relay(outer)
    sys.exit(0)
got = None
end = time.monotonic() + 20
while time.monotonic() < end and got is None:
    relay(outer)
    try:
        d, src = s.recvfrom(2048)
        if src == agent and d[:2] == b"\x06\xfc": got = d
    except OSError: pass
if got:
    print("from=%s:%d" % unaddr(got[16:22]), flush=True)
    print("payload=%s" % got[22:].decode(errors="replace"), flush=True)
# Keep sending a while so the other side hears us too.
end = time.monotonic() + 2
while time.monotonic() < end:
    relay(outer)
    time.sleep(0.1)
"""


def test_agent_relays_between_nated_peers_and_refuses_spoofing(lab):
    lab.core.agent()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", PORT_RESTRICTED)
    viewer, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", SYMMETRIC)
    sides = {}
    for name, ns in (("cam", cam), ("view", viewer)):
        sides[name] = lab.popen(ns, PY, "-c", SIDE, STUN_IPS[0], STUN_PORT, name, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    outers = {name: p.stdout.readline().strip().split("=", 1)[1] for name, p in sides.items()}
    for name, other in (("cam", "view"), ("view", "cam")):
        ip, port = outers[other].rsplit(":", 1)
        hexaddr = int(port).to_bytes(2, "big").hex() + bytes(map(int, ip.split("."))).hex()
        sides[name].stdin.write(hexaddr + "\n")
        sides[name].stdin.flush()
    results = {name: p.communicate(timeout=60)[0] for name, p in sides.items()}
    for name, other in (("cam", "view"), ("view", "cam")):
        assert f"from={outers[other]}" in results[name], (results, open(lab.core.agent_log).read()[-2000:])
        assert f"hello from {other}" in results[name], results
    lines = lab.core.agent_lines()
    assert any(line[0] == "relay" for line in lines)
    assert not any(line[0] == "refuse" for line in lines), lines

    # A sender that claims another outer address is refused, and so is a
    # destination that never talked to the agent.
    spoof = lab.popen(cam, PY, "-c", SIDE, STUN_IPS[0], STUN_PORT, "spoof", stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True)
    spoof.stdout.readline()
    spoof.stdin.write((4000).to_bytes(2, "big").hex() + bytes([11, 0, 0, 77]).hex() + "\n")
    spoof.stdin.flush()
    spoof.communicate(timeout=60)
    refused = [" ".join(line[2:]) for line in lab.core.agent_lines() if line[0] == "refuse"]
    assert any("claims outer 11.0.0.99:1" in r for r in refused), refused
    assert any("unknown peer 11.0.0.77:4000" in r for r in refused), refused


# --- the net module's start ----------------------------------------------------

@pytest.mark.parametrize("kind", nat_lab.NAT_KINDS)
def test_net_module_start(lab, kind):
    """Behind each NAT the device becomes ready on its relay, learns its NAT
    type and counts the hops to the first public router (its own NAT answers
    at TTL 1; the core, two hops away, is public)."""
    lab.core.agent()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", kind)
    res = lab_tool(lab, cam, "net", f"{STUN_IPS[0]}:{STUN_PORT}", "11.0.0.2:9")
    assert res["ready"] == "1"
    assert res["nat"] == DETECTED[kind], res
    assert res["agent"] == f"{STUN_IPS[0]}:{STUN_PORT}"
    assert res["gateway"][0] == "192.168.1.1:0", res
    if kind == UDP_BLOCKED:
        # No outer address, no name; the probes die behind the NAT as well.
        assert res["name"] == "" and res["listen"] == "1", res
        assert res["hops"] == "4" and res["gateway"][1:] == ["", ""], res
    else:
        assert res["outer"].startswith("11.0.0.11:") and res["inner"].startswith("192.168.1.2:"), res
        assert len(res["name"]) > 0 and res["listen"] == "3", res
        assert res["hops"] == "2" and len(res["gateway"]) == 1, res


# --- camera and viewer behind their NATs ---------------------------------------

def parse_lines(text):
    return dict(line.partition("=")[::2] for line in text.splitlines() if "=" in line)


# (camera NAT, viewer NAT, path): the plan of the two NAT classes decides
# whether a direct path can open; a pair of symmetric NATs with random ports
# leaves only the relay.
PAIRS = [
    (FULL_CONE, FULL_CONE, "direct"),
    (PORT_RESTRICTED, PORT_RESTRICTED, "direct"),
    (PORT_RESTRICTED, RESTRICTED, "direct"),
    (SYMMETRIC, RESTRICTED, "direct"),
    (FULL_CONE, SYMMETRIC, "direct"),
    (SYMMETRIC, SYMMETRIC, "relay"),
]


@pytest.mark.parametrize("cam_kind,view_kind,path", PAIRS)
def test_camera_and_viewer_behind_nats(lab, cam_kind, view_kind, path):
    """The viewer connects to the camera by name through the relay stand-in;
    the punching opens a direct path where the two NATs allow one, else the
    stream stays on the relay; bytes flow both ways on the reliable stream."""
    lab.core.agent()
    cam, _ = lab.nat_site("cam", lab.core.ns, "inet", "11.0.0.11", "192.168.1", cam_kind)
    view, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", view_kind)
    server, target = f"{STUN_IPS[0]}:{STUN_PORT}", "11.0.0.2:9"
    camera = lab.popen(cam, LAB_TOOL, "camera", server, target, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = {}
        while "name" not in first:
            line = camera.stdout.readline()
            assert line, camera.stderr.read()[-3000:]
            first.update(parse_lines(line))
        assert first["nat"] == DETECTED[cam_kind], first
        res = lab_tool(lab, view, "viewer", server, target, first["name"], timeout=150)
        assert res["nat"] == DETECTED[view_kind], res
        assert res["path"] == path, res
        assert res["level"] == ("63" if path == "relay" else "62"), res
        assert res["answer"] == "pong:ping", res
        out, _ = camera.communicate(input="", timeout=60)
        assert camera.returncode == 0
        got = parse_lines(out)
        assert got.get("accepted") == "1" and got.get("received") == "ping", out
    finally:
        if camera.poll() is None:
            camera.kill()
            camera.wait()
    lines = lab.core.agent_lines()
    assert not any(line[0] == "refuse" for line in lines), lines


def test_viewer_without_udp_cannot_connect(lab):
    """Behind a NAT that drops UDP the viewer learns no outer address and no
    name: connecting is refused at once."""
    lab.core.agent()
    view, _ = lab.nat_site("view", lab.core.ns, "inet", "11.0.0.12", "192.168.2", UDP_BLOCKED)
    res = lab_tool(lab, view, "viewer", f"{STUN_IPS[0]}:{STUN_PORT}", "11.0.0.2:9",
                   "1" * 20, timeout=150)
    assert res["nat"] == "Blocked" and res["connect"] == "refused", res
