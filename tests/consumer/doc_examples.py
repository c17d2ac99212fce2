"""Builds the examples of README.md and docs/connecting-a-camera.md exactly as they are
written, so what a camera maker copies builds: the minimal program (app.c) with the
find_package and add_subdirectory CMake projects and the pkg-config command line of the
README, against an installed prefix and the source tree. The add_subdirectory build must
give a parent the libraries alone, with the production profile (no test CA, no demos).

An example is the fenced block right after a line "<!-- example: NAME -->"; "<prefix>" in
it stands for the installed prefix.

    /usr/bin/python3 tests/consumer/doc_examples.py --prefix DIR --work DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = ["README.md", os.path.join("docs", "connecting-a-camera.md")]
WANTED = {"find_package", "add_subdirectory", "pkg-config", "app.c", "device_info.json"}
MARK = re.compile(r"^<!-- example: (\S+) -->\n```[^\n]*\n(.*?)^```$", re.M | re.S)


def examples():
    found = {}
    for doc in DOCS:
        with open(os.path.join(ROOT, doc)) as f:
            for name, body in MARK.findall(f.read()):
                if name in found:
                    sys.exit(f"doc_examples: example {name} appears twice")
                found[name] = body
    missing = WANTED - set(found)
    if missing:
        sys.exit("doc_examples: examples missing from %s: %s" % (", ".join(DOCS), ", ".join(sorted(missing))))
    return found


def run(args, cwd, log, env=None):
    with open(log, "a") as out:
        out.write("$ %s\n" % " ".join(args))
        out.flush()
        r = subprocess.run(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=env)
    if r.returncode != 0:
        with open(log) as f:
            sys.stderr.write(f.read())
        sys.exit(f"doc_examples: {args[0]} failed in {cwd}")


def project(work, name, ex, cmake_lists):
    d = os.path.join(work, name)
    os.makedirs(d)
    with open(os.path.join(d, "app.c"), "w") as f:
        f.write(ex["app.c"])
    if cmake_lists is not None:
        with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
            f.write(cmake_lists)
    return d


def built_artifacts(build):
    """Archives and programs the default target made, relative to the build folder."""
    out = []
    for dirpath, _dirs, files in os.walk(build):
        if "CMakeFiles" in dirpath.split(os.sep):
            continue
        for n in files:
            p = os.path.join(dirpath, n)
            if n.endswith(".a") or (os.access(p, os.X_OK) and not n.endswith((".sh", ".py", ".cmake"))):
                out.append(os.path.relpath(p, build))
    return sorted(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="where the SDK was installed (make install PREFIX=...)")
    ap.add_argument("--work", required=True, help="a folder for the example projects (emptied first)")
    ap.add_argument("--try-locally", metavar="BUILD",
                    help="instead: build the minimal program against --prefix (an install of the local profile "
                         "made from BUILD) and run it against the local cloud, as the guide's \"Try it locally\"")
    args = ap.parse_args()
    if args.try_locally:
        return try_locally(args)
    jobs = os.environ.get("JOBS", str(os.cpu_count() or 2))
    ex = examples()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    log = os.path.join(args.work, "examples.log")

    info = json.loads(ex["device_info.json"])
    keys = {"auth_mode", "productId", "deviceName", "region", "productSecret", "key_deviceinfo"}
    if set(info) != keys or set(info["key_deviceinfo"]) != {"deviceSecret"}:
        sys.exit("doc_examples: the device_info.json example does not have the fields the SDK reads")

    # find_package against the installed prefix.
    d = project(args.work, "find_package", ex, ex["find_package"])
    run(["cmake", "-S", d, "-B", os.path.join(d, "build"), "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + args.prefix], d, log)
    run(["cmake", "--build", os.path.join(d, "build"), "-j", jobs], d, log)
    assert os.access(os.path.join(d, "build", "app"), os.X_OK)
    print("examples: find_package: app built")

    # The pkg-config command line, as a shell runs it.
    d = project(args.work, "pkg-config", ex, None)
    script = ex["pkg-config"].replace("<prefix>", args.prefix)
    run(["bash", "-euo", "pipefail", "-c", script], d, log)
    assert os.access(os.path.join(d, "app"), os.X_OK)
    print("examples: pkg-config: app built")

    # add_subdirectory of the source tree, with nothing set by the parent.
    d = project(args.work, "add_subdirectory", ex, ex["add_subdirectory"])
    os.symlink(ROOT, os.path.join(d, "ekora-sdk"))
    build = os.path.join(d, "build")
    run(["cmake", "-S", d, "-B", build, "-G", "Ninja"], d, log)
    run(["cmake", "--build", build, "-j", jobs], d, log)
    made = built_artifacts(build)
    programs = [m for m in made if not m.endswith(".a")]
    archives = [os.path.basename(m) for m in made if m.endswith(".a")]
    print("examples: add_subdirectory built %s" % ", ".join(programs + archives))
    if programs != ["app"]:
        sys.exit("doc_examples: add_subdirectory built programs besides app: %s" % programs)
    if any(not a.startswith("libekora_") for a in archives):
        sys.exit("doc_examples: add_subdirectory built archives other than the SDK's: %s" % archives)
    settings = os.path.join(build, "ekora-sdk", "generated", "device_cloud", "device_cloud_settings.h")
    with open(settings) as f:
        if '"default" profile' not in f.read():
            sys.exit("doc_examples: add_subdirectory did not build the default profile")
    if os.path.exists(os.path.join(build, "ekora-sdk", "testca")):
        sys.exit("doc_examples: add_subdirectory made a test CA in the parent's build folder")
    print("examples: add_subdirectory: the default profile, no test CA")
    shutil.rmtree(args.work)


def try_locally(args):
    """The guide's minimal program, built with the README's pkg-config line, through
    samples/demo_run.py --program against the local cloud: every line it prints must be met."""
    ex = examples()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    log = os.path.join(args.work, "examples.log")
    d = project(args.work, "try-locally", ex, None)
    run(["bash", "-euo", "pipefail", "-c", ex["pkg-config"].replace("<prefix>", args.prefix)], d, log)
    r = subprocess.run([sys.executable, os.path.join(ROOT, "samples", "demo_run.py"), "--build",
                        os.path.abspath(args.try_locally), "--program", os.path.join(d, "app"), "--out",
                        os.path.join(d, "run")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=600)
    print("examples: try it locally:\n" + "\n".join(
        l for l in r.stdout.splitlines() if not l.startswith("[demo")))
    if r.returncode != 0:
        for name in ("program.log", "viewer.log"):
            path = os.path.join(d, "run", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    sys.stderr.write("--- %s (last lines)\n%s" % (name, "".join(f.readlines()[-30:])))
        sys.exit("doc_examples: the minimal program did not pass against the local cloud")
    shutil.rmtree(args.work)


if __name__ == "__main__":
    sys.exit(main())
