#!/usr/bin/env bash
# Proves that what scripts/dependencies.txt lists is on this machine: every program, file,
# Python module, introspection namespace and GStreamer element there. Each one missing is
# named with its Debian package; the exit status is 1 when any is missing. Changes nothing.
set -euo pipefail

list=${1:-$(dirname "$0")/dependencies.txt}
missing=()
py_items=()  # "KIND:NAME PACKAGE", checked by one python3 run below

while read -r pkg items; do
  case $pkg in '' | '#'*) continue ;; esac
  for item in $items; do
    case $item in
      file:*)
        [ -e "${item#file:}" ] || missing+=("file ${item#file:} (package $pkg)")
        ;;
      py:* | gi:* | gst:*)
        py_items+=("$item $pkg")
        ;;
      /*)
        [ -x "$item" ] || missing+=("program $item (package $pkg)")
        ;;
      *)
        command -v "$item" >/dev/null 2>&1 || missing+=("program $item (package $pkg)")
        ;;
    esac
  done
done <"$list"

if [ ${#py_items[@]} -gt 0 ]; then
  if [ -x /usr/bin/python3 ]; then
    # One interpreter for every module, namespace and element: each failing line is printed.
    while IFS= read -r line; do
      [ -n "$line" ] && missing+=("$line")
    done < <(printf '%s\n' "${py_items[@]}" | /usr/bin/python3 -c '
import importlib, sys
gst = None
for line in sys.stdin:
    item, pkg = line.split()
    kind, name = item.split(":", 1)
    try:
        if kind == "py":
            importlib.import_module(name)
            continue
        import gi
        if kind == "gi":
            gi.require_version(name, "1.0")
            importlib.import_module("gi.repository." + name)
            continue
        if gst is None:
            gi.require_version("Gst", "1.0")
            from gi.repository import Gst as gst
            gst.init(None)
        if gst.ElementFactory.find(name) is None:
            raise LookupError(name)
    except Exception:
        what = {"py": "python module", "gi": "introspection namespace", "gst": "GStreamer element"}[kind]
        print("%s %s (package %s)" % (what, name, pkg))
')
  else
    for line in "${py_items[@]}"; do
      missing+=("${line% *} (package ${line##* }; /usr/bin/python3 is missing)")
    done
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  for m in "${missing[@]}"; do echo "check-deps: missing $m" >&2; done
  echo "check-deps: scripts/install-deps.sh installs them (the packages named above)" >&2
  exit 1
fi
