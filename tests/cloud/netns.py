"""A private network (and /etc/hosts) for the calling test process and its children.

Services of the local cloud that devices reach on fixed ports (the broker's TLS
port of the settings profile) and device-cloud host names (product id in front
of the region's domain) then work without touching the machine: the namespace
has its own loopback, and the host names map to 127.0.0.1 there only.
"""
import ctypes
import os
import subprocess
import tempfile

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

_entered = None


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _host_lines(hosts):
    """A name resolves to 127.0.0.1; a (name, address) pair to that address."""
    for entry in hosts:
        name, address = (entry, "127.0.0.1") if isinstance(entry, str) else entry
        yield f"{address} {name}\n"


def enter_private_network(hosts=()):
    """Moves this process into new network and mount namespaces with loopback up,
    where each name of hosts resolves to 127.0.0.1 (or each (name, address) pair's
    name to its address). The namespaces are entered once per process; later calls
    add their names to the same hosts file (the namespace's /etc/hosts; the file it
    was made from is gone once it is mounted)."""
    global _entered
    if _entered is not None:
        with open(_entered, "a") as f:
            f.writelines(_host_lines(hosts))
        return _entered
    libc = _libc()
    flags = CLONE_NEWNS | CLONE_NEWNET
    uid, gid = os.geteuid(), os.getegid()
    if uid != 0:
        flags |= CLONE_NEWUSER
    _check(libc.unshare(flags), "unshare")
    if uid != 0:
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"0 {uid} 1")
        _write("/proc/self/gid_map", f"0 {gid} 1")
    # Mounts made from here on stay in this namespace.
    _check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    fd, path = tempfile.mkstemp(prefix="ek-hosts-")
    with os.fdopen(fd, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        f.writelines(_host_lines(hosts))
    try:
        os.chmod(path, 0o644)
        _check(libc.mount(path.encode(), b"/etc/hosts", None, MS_BIND, None), "bind /etc/hosts")
    finally:
        # The mount holds the file; its name in the temp folder is not needed.
        os.unlink(path)
    _entered = "/etc/hosts"
    return _entered
