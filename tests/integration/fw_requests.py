"""What firmware tests read back from the file server and the download folder."""
import re
import subprocess


def gets(fs):
    """The first byte each firmware request asked for."""
    out = []
    for method, _p, h in list(fs.requests):
        if method == "GET":
            m = re.match(r"bytes=(\d+)-", h.get("Range") or "")
            out.append(int(m.group(1)) if m else 0)
    return out


def md5sum(path):
    return subprocess.run(["md5sum", str(path)], check=True, capture_output=True, text=True).stdout.split()[0]
