"""Runs the dc_probe driver of the device-cloud library and reads its "key=value" results."""
import os
import subprocess

from cloud.proc import build_dir

PROBE = os.path.join(build_dir(), "tests", "device_cloud", "dc_probe")


def probe(*args, timeout=30):
    out = subprocess.run([PROBE, *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    assert out.returncode == 0, out.stderr.decode()
    text = out.stdout.decode(errors="replace")
    res = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.isidentifier() and key.islower():
            res[key] = int(value) if value.lstrip("-").isdigit() else value
    res["log"] = text
    return res
