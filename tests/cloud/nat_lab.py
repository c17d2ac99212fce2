"""A lab of network namespaces for the P2P tests: hosts behind NATs made with
nftables, routers that answer or stay silent, and a core network with "public"
addresses (11.0.0.0/8, outside every reserved prefix the library knows).

Everything the lab makes lives inside namespaces it created (named with this
process's id); closing the lab deletes those namespaces, and with them their
veths, bridges and nftables rules. Nothing outside them is touched.

    with Lab() as lab:
        core = lab.host("core")
        lab.bridge(core, "inet", ["11.0.0.1/24", "11.0.0.2/24"])
        cam, nat = lab.nat_site("cam", core, "inet", "11.0.0.11", "192.168.1", PORT_RESTRICTED)
        lab.run(cam, "ip", "route")
"""
import itertools
import os
import subprocess

# The kinds of NAT the lab makes, and the classification the detector should give.
FULL_CONE = "full-cone"
RESTRICTED = "restricted-cone"
PORT_RESTRICTED = "port-restricted-cone"
SYMMETRIC = "symmetric"
UDP_BLOCKED = "udp-blocked"
NAT_KINDS = (FULL_CONE, RESTRICTED, PORT_RESTRICTED, SYMMETRIC, UDP_BLOCKED)

_labs = itertools.count()


def _ip(*args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True)


def nat_ruleset(kind, lan, wan, public_ip, inner_ip):
    """nftables rules of one NAT namespace: `lan` faces the private host
    `inner_ip`, `wan` the core network with `public_ip`."""
    masq = {
        PORT_RESTRICTED: "masquerade",
        SYMMETRIC: "masquerade fully-random",
    }
    post = masq.get(kind, f"snat to {public_ip}")
    pre = ""
    filt = ""
    if kind == FULL_CONE:
        # Any outside host reaches the inner host's mapped port.
        pre = f'iifname "{wan}" ip daddr {public_ip} meta l4proto udp dnat to {inner_ip}'
    elif kind == RESTRICTED:
        # Only addresses the inner host has sent to, from any of their ports.
        pre = (f'iifname "{wan}" ip daddr {public_ip} udp dport . ip saddr @contacted '
               f'dnat to {inner_ip}')
        filt = (f'iifname "{lan}" oifname "{wan}" meta l4proto udp '
                'update @contacted { udp sport . ip daddr timeout 120s }')
    elif kind == UDP_BLOCKED:
        filt = f'iifname "{lan}" oifname "{wan}" meta l4proto udp drop'
    return f"""
table ip eklab {{
    set contacted {{ type inet_service . ipv4_addr; flags dynamic, timeout; }}
    chain prerouting_nat {{
        type nat hook prerouting priority dstnat;
        {pre}
    }}
    chain postrouting_nat {{
        type nat hook postrouting priority srcnat;
        oifname "{wan}" ip saddr {inner_ip} {post}
    }}
    chain input_wan {{
        # Unsolicited datagrams to the NAT itself are dropped before conntrack
        # keeps them: a kept one would take the tuple of a later mapping and
        # make the NAT move that mapping to another port.
        type filter hook input priority filter;
        iifname "{wan}" ct state new meta l4proto udp drop
    }}
    chain forward_udp {{
        type filter hook forward priority filter;
        {filt}
    }}
}}
"""


class Lab:
    def __init__(self):
        self.prefix = f"ek{os.getpid()}x{next(_labs)}"
        self.namespaces = []
        self._links = itertools.count()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL, capture_output=True)
        self.namespaces.clear()

    def host(self, name, forwarding=False):
        """A new namespace with loopback up; ICMP errors are never rate limited
        there, so every probe of a trace route is answered."""
        ns = f"{self.prefix}-{name}"
        subprocess.run(["ip", "netns", "add", ns], check=True, stdin=subprocess.DEVNULL, capture_output=True)
        self.namespaces.append(ns)
        _ip("link", "set", "lo", "up", ns=ns)
        self.sysctl(ns, "net.ipv4.icmp_ratelimit", 0)
        self.sysctl(ns, "net.ipv4.ip_forward", 1 if forwarding else 0)
        return ns

    def sysctl(self, ns, key, value):
        self.run(ns, "sysctl", "-q", "-w", f"{key}={value}")

    def run(self, ns, *cmd, check=True, **kw):
        if "input" not in kw:
            kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("capture_output", True)
        res = subprocess.run(["ip", "netns", "exec", ns, *map(str, cmd)], **kw)
        if check and res.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, cmd))} in {ns}: {res.stderr.decode(errors='replace')}")
        return res

    def popen(self, ns, *cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(["ip", "netns", "exec", ns, *map(str, cmd)], **kw)

    def veth(self, ns_a, addr_a, ns_b, addr_b=None, name_a=None, name_b=None):
        """A veth pair from ns_a to ns_b (or to a bridge named in addr_b as
        ("bridge", name)); addresses in CIDR form. Gives the two device names."""
        n = next(self._links)
        name_a = name_a or f"v{n}a"
        name_b = name_b or f"v{n}b"
        _ip("link", "add", name_a, "netns", ns_a, "type", "veth", "peer", "name", name_b, "netns", ns_b)
        for ns, dev, addr in ((ns_a, name_a, addr_a), (ns_b, name_b, addr_b)):
            if isinstance(addr, tuple):
                _ip("link", "set", dev, "master", addr[1], ns=ns)
            elif addr:
                _ip("addr", "add", addr, "dev", dev, ns=ns)
            _ip("link", "set", dev, "up", ns=ns)
        return name_a, name_b

    def bridge(self, ns, name, addrs=()):
        _ip("link", "add", name, "type", "bridge", ns=ns)
        for a in addrs:
            _ip("addr", "add", a, "dev", name, ns=ns)
        _ip("link", "set", name, "up", ns=ns)
        return name

    def route(self, ns, dest, via):
        _ip("route", "add", dest, "via", via, ns=ns)

    def nft(self, ns, ruleset):
        self.run(ns, "nft", "-f", "-", input=ruleset.encode())

    def silence(self, ns):
        """The router in ns forwards but never tells that a TTL ran out."""
        self.nft(ns, """
table ip eklab_quiet {
    chain output_icmp {
        type filter hook output priority filter;
        icmp type time-exceeded drop
    }
}
""")

    def nat_site(self, name, core, bridge, public_ip, lan_net, kind):
        """A private host `name` (lan_net.2) behind a NAT namespace (lan_net.1
        inside, public_ip/24 on the core's bridge). Gives (host, nat) namespaces."""
        nat = self.host(f"{name}nat", forwarding=True)
        host = self.host(name)
        self.veth(nat, f"{public_ip}/24", core, ("bridge", bridge), name_a="wan")
        self.veth(nat, f"{lan_net}.1/24", host, f"{lan_net}.2/24", name_a="lan", name_b="eth0")
        self.route(host, "default", f"{lan_net}.1")
        self.nft(nat, nat_ruleset(kind, "lan", "wan", public_ip, f"{lan_net}.2"))
        return host, nat
