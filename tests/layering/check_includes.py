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

# What a file may not include itself although its folder may: the root
# router reaches the folders through the contract and the hooks of
# fastpaths.h, never the local folder's own headers (the memo switch in
# version.h aside; the worker's header brings the folder router's in).
DIRECT_FORBIDDEN = {
    "mod/tolmfs/router.h": ["mod/tolmfs/tolmfile/"],
    "mod/tolmfs/router.cpp": ["mod/tolmfs/tolmfile/"],
}
DIRECT_EXCEPT = {"mod/tolmfs/router.cpp": ["mod/tolmfs/tolmfile/version.h"]}
# Headers that belong to one implementation: only files whose path begins
# with the given prefix include them.
PRIVATE = {"mod/webdav/memls_store.h": "mod/webdav/memls"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.M)

# Rooms of a folder that stand below others in it: what each (its .h and
# .cpp) may not include, directly or through the project's headers it
# includes. Admission is pure logic over the parsed head, so no socket,
# asio or Beast header, and nothing of the connection; the log's format and
# escaping know nothing of batches, streams or the writer thread; the
# warm waits, the stop's tracking and the handshake stand below the
# connection.
SOCKETS = ["boost/asio", "boost/beast", "sys/socket.h", "netinet/"]
SERVER = "platform/server/"
LOG_WRITING = ["platform/log/" + h for h in ("writer.h", "batch.h", "batch_text.h", "outstream.h")]
BELOW_CONN = [SERVER + "conn.h"]
FORBIDDEN = {
    SERVER + "admission": SOCKETS
    + [SERVER + h for h in ("conn.h", "stream.h", "request_parser.h", "conn_tls.h", "body.h")],
    "platform/log/format": LOG_WRITING + ["platform/log/log.h"],
    "platform/log/escape": LOG_WRITING + ["platform/log/log.h"],
    "platform/log/line_sink.h": LOG_WRITING,
    SERVER + "warm_waits": BELOW_CONN,
    SERVER + "serving": BELOW_CONN,
    SERVER + "tls_handshake": BELOW_CONN,
    SERVER + "conn_lines": BELOW_CONN,
    # The file-system contract stands without the optional hooks.
    "mod/tolmfs/typedef.h": ["mod/tolmfs/fastpaths.h"],
}


def includes_of(rel, seen):
    """Every include of rel and of the project headers it includes."""
    path = ROOT / rel
    if rel in seen or not path.is_file():
        return []
    seen.add(rel)
    found = []
    for inc in ANY_INCLUDE.findall(path.read_text(errors="replace")):
        found.append(inc)
        if "/" in inc and (ROOT / inc).is_file():
            found += includes_of(inc, seen)
    return found


def room_faults(rel):
    stem = rel.rsplit(".", 1)[0]
    rules = FORBIDDEN.get(rel) or FORBIDDEN.get(stem)
    if not rules:
        return []
    faults = []
    for inc in sorted(set(includes_of(rel, set()))):
        for rule in rules:
            if inc == rule or inc.startswith(rule):
                faults.append(f"{rel}: includes {inc}, directly or not, which it may not use")
    return faults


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
                     for f in DIRECT_FORBIDDEN.get(rel, [])) and inc not in DIRECT_EXCEPT.get(rel, []):
                faults.append(f"{rel}: includes {inc}, which it may not use")
            elif inc in PRIVATE and not rel.startswith(PRIVATE[inc]):
                faults.append(f"{rel}: includes {inc}, which is {PRIVATE[inc]}'s own")
        faults += room_faults(rel)
    for f in faults:
        print(f)
    print(f"{len(faults)} layering faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
