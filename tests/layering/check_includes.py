#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not use.

Each folder may include its own headers and those of the folders listed
for it; a library that is not linked would fail only at link time, and a
header-only misuse not at all, so the rule is checked here on the text.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

BASE = ["platform/base"]
LOW = BASE + ["platform/path", "platform/log"]
ALLOWED = {
    "platform/base": BASE,
    "platform/path": BASE,
    "platform/log": BASE,
    "platform/flag": BASE,
    "platform/xml": BASE,
    "platform/redis": BASE,
    "platform/http": LOW,
    "platform/server": LOW + ["platform/http"],
    "platform/static": LOW + ["platform/http"],
    "mod/tolmfs": LOW + ["platform/http"],
    "mod/webdav": LOW
    + [
        "platform/xml",
        "platform/http",
        "platform/static",
        "platform/redis",
        "mod/tolmfs/typedef.h",
        "mod/tolmfs/fastpaths.h",
    ],
    # The layer in front of the endpoint: the configuration's users and
    # rights, and the endpoint's questions about them.
    "mod/auth": LOW + ["platform/http", "mod/webdav/handler.h", "conf/config.h"],
}
# The one file that wires the share to the protocol layer.
EXCEPTIONS = {"mod/tolmfs/handler.cpp": ["mod/webdav/handler.h", "mod/webdav/locksystem.h"]}

# Rooms within a folder: what a file may not include although its folder
# may. The contract stands without the optional hooks; the root router
# reaches the folders through the contract and the hooks, never the local
# folder's own headers (the memo switch in version.h aside).
FORBIDDEN = {
    "mod/tolmfs/typedef.h": ["mod/tolmfs/fastpaths.h"],
    "mod/tolmfs/router.h": ["mod/tolmfs/tolmfile/"],
    "mod/tolmfs/router.cpp": ["mod/tolmfs/tolmfile/"],
}
FORBIDDEN_EXCEPT = {"mod/tolmfs/router.cpp": ["mod/tolmfs/tolmfile/version.h"]}
# Headers that belong to one implementation: only files whose path begins
# with the given prefix include them.
PRIVATE = {"mod/webdav/memls_store.h": "mod/webdav/memls"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def owner(rel):
    best = None
    for folder in ALLOWED:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    faults = []
    for path in sorted(ROOT.glob("platform/**/*")) + sorted(ROOT.glob("mod/**/*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(ROOT).as_posix()
        folder = owner(rel)
        if folder is None:
            continue
        allowed = [folder] + ALLOWED[folder] + EXCEPTIONS.get(rel, [])
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            if "/" not in inc:
                continue  # generated or local headers
            if not any(inc == a or inc.startswith(a.rstrip("/") + "/") for a in allowed):
                faults.append(f"{rel}: includes {inc}, which {folder} may not use")
            elif any(inc == f or (f.endswith("/") and inc.startswith(f))
                     for f in FORBIDDEN.get(rel, [])) and inc not in FORBIDDEN_EXCEPT.get(rel, []):
                faults.append(f"{rel}: includes {inc}, which it may not use")
            elif inc in PRIVATE and not rel.startswith(PRIVATE[inc]):
                faults.append(f"{rel}: includes {inc}, which is {PRIVATE[inc]}'s own")
    for f in faults:
        print(f)
    print(f"{len(faults)} layering faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
