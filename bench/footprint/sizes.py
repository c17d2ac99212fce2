#!/usr/bin/python3
"""Code and data size of each SDK library and of both demos, per architecture.

    bench/footprint/sizes.py BUILD_DIR [BUILD_DIR ...]

Each BUILD_DIR is a configured and built tree (make install's, make test-cross's
build/cross-ARCH/gcc, ...); its architecture is read from the programs' ELF header. For every
libekora_<lib>.a the sections of all its members are summed (size -A): code (.text and the
read-only data, .rodata, .ARM.exidx/.eh_frame), initialised data (.data) and zeroed data
(.bss). For each demo, and for the guide's example program (ekora_minimal, a minimal camera),
the same of the linked program, and its size on disk once stripped. The MQTT client's objects
(src/device_cloud/protocol/mqtt) are also summed alone.
Debug sections are not counted: they are never copied to a camera.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

MACHINES = {"ARM": ("armhf", "arm-linux-gnueabihf-"), "AArch64": ("arm64", "aarch64-linux-gnu-"),
            "Advanced Micro Devices X86-64": ("x86-64", "")}
CODE = (".text", ".rodata", ".ARM.exidx", ".ARM.extab", ".eh_frame", ".eh_frame_hdr", ".gcc_except_table",
        ".init", ".fini", ".plt", ".rel.dyn", ".rela.dyn", ".dynsym", ".dynstr")
DATA = (".data", ".data.rel.ro", ".init_array", ".fini_array", ".got", ".got.plt", ".dynamic", ".tdata")
ZERO = (".bss", ".tbss")


def machine(path):
    out = subprocess.run(["readelf", "-h", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Machine:" in line:
            return MACHINES.get(line.split(":", 1)[1].strip())
    return None


def add_section(totals, line):
    """Adds a `size -A` line's section to [code, data, zero]."""
    parts = line.split()
    if len(parts) < 2 or not parts[1].isdigit():
        return
    name, n = parts[0], int(parts[1])
    for i, kind in enumerate((CODE, DATA, ZERO)):
        if name.startswith(kind):
            totals[i] += n
            return


def sections(tool, path):
    """(code, data, zero) bytes of an object, archive or program."""
    out = subprocess.run([tool, "-A", path], capture_output=True, text=True, check=True).stdout
    totals = [0, 0, 0]
    for line in out.splitlines():
        add_section(totals, line)
    return tuple(totals)


def member_sections(tool, archive, members):
    """(code, data, zero) bytes of the named members of an archive."""
    out = subprocess.run([tool, "-A", archive], capture_output=True, text=True, check=True).stdout
    totals = [0, 0, 0]
    inside = False
    for line in out.splitlines():
        if line.endswith("):") and "(ex " in line:
            inside = line.split()[0] in members
        elif inside:
            add_section(totals, line)
    return tuple(totals)


# The MQTT client alone (its packets, connection, subscriptions, reads and keep-alive), to set
# beside published figures of small MQTT clients.
MQTT_SOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "src", "device_cloud", "protocol", "mqtt")


def stripped(prefix, path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "s")
        subprocess.run([prefix + "strip", "-o", out, path], check=True)
        return os.path.getsize(out)


def kib(n):
    return f"{n / 1024:.1f}"


def main(dirs):
    rows = []
    for d in dirs:
        demos = [p for p in (os.path.join(d, "samples/ekora_demo/ekora_demo"), os.path.join(d, "samples/ekora_ipc/ekora_ipc"),
                             os.path.join(d, "samples/minimal/ekora_minimal")) if os.path.exists(p)]
        if not demos:
            sys.exit(f"{d}: no demo programs built")
        arch, prefix = machine(demos[0]) or sys.exit(f"{demos[0]}: unknown machine")
        tool = shutil.which(prefix + "size") or sys.exit(f"{prefix}size not found")
        for lib in sorted(glob.glob(os.path.join(d, "src/*/libekora_*.a"))):
            c, da, z = sections(tool, lib)
            rows.append((arch, os.path.basename(lib), kib(c), kib(da), kib(z), ""))
            if os.path.basename(lib) == "libekora_device_cloud.a":
                members = {f + ".o" for f in os.listdir(MQTT_SOURCES) if f.endswith(".cpp")}
                c, da, z = member_sections(tool, lib, members)
                rows.append((arch, "  of it, the MQTT client", kib(c), kib(da), kib(z), ""))
        for p in demos:
            c, da, z = sections(tool, p)
            rows.append((arch, os.path.basename(p), kib(c), kib(da), kib(z), kib(stripped(prefix, p))))
    head = ("arch", "file", "code KiB", "data KiB", "bss KiB", "stripped KiB")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print(" | ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("-|-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(str(v).ljust(w) for v, w in zip(r, widths)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
