#!/usr/bin/env python3
"""How long GETs of a small file wait beside one long answer, with the
server on one core (one event loop for every connection).

  beside.py BINARY [--entries 100000] [--big-mib 1024] [--rounds 3]

Starts BINARY (taskset to the first allowed CPU) in a temporary folder whose
web/ holds a tree of ENTRIES empty files (100 folders) and a file of BIG_MIB
MiB. For each long answer (a Depth infinity PROPFIND of the tree, a GET of
the big file read as fast as loopback allows) it sends that request on one
connection and, until its answer has ended, GETs of a 5-byte file one after
the other on another. Prints one line per long answer and round:
RESULT {"long": ..., "secs": its time, "gets": GETs answered before it ended,
"p50_ms", "max_ms": the latencies of the GETs sent while it ran}.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(root, entries, big_mib):
    web = os.path.join(root, "web")
    os.makedirs(os.path.join(root, "mod"))
    folders = 100
    for d in range(folders):
        folder = os.path.join(web, "tree", "f%d" % d)
        os.makedirs(folder)
        for f in range(entries // folders):
            open(os.path.join(folder, str(f)), "wb").close()
    with open(os.path.join(web, "small.txt"), "wb") as f:
        f.write(b"small")
    with open(os.path.join(web, "big.bin"), "wb") as f:
        f.truncate(big_mib << 20)


def request(method, path, headers=""):
    return ("%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, path, headers)).encode()


def read_answer(sock, buf):
    """Reads one answer (Content-Length or chunked) and discards its body;
    returns the status and what is left in the buffer."""
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(1 << 20)
    head, _, buf = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        fields[k.strip().lower()] = v.strip()
    if b"content-length" in fields:
        left = int(fields[b"content-length"])
        while len(buf) < left:
            left -= len(buf)
            buf = sock.recv(1 << 20)
        return status, buf[left:]
    # Chunked: the body ends with the last chunk.
    while not buf.endswith(b"0\r\n\r\n"):
        buf = buf[-8:] + sock.recv(1 << 20)
    return status, b""


def beside(port, long_request):
    done = threading.Event()
    out = {}

    def run_long():
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        start = time.monotonic()
        s.sendall(long_request)
        out["status"], _ = read_answer(s, b"")
        out["secs"] = time.monotonic() - start
        done.set()
        s.close()

    getter = socket.create_connection(("127.0.0.1", port))
    getter.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t = threading.Thread(target=run_long)
    t.start()
    lat = []
    buf = b""
    answered = 0
    while not done.is_set():
        start = time.monotonic()
        getter.sendall(request("GET", "/disk/test/small.txt"))
        _, buf = read_answer(getter, buf)
        # Every GET sent while the long answer ran counts, the one it held
        # up included; those answered before it ended are counted apart.
        lat.append(time.monotonic() - start)
        answered += not done.is_set()
    t.join()
    getter.close()
    lat.sort()
    return {
        "status": out["status"],
        "secs": round(out["secs"], 3),
        "gets": answered,
        "p50_ms": round(lat[len(lat) // 2] * 1000, 2) if lat else None,
        "max_ms": round(lat[-1] * 1000, 2) if lat else None,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tolmfs-beside-")
    try:
        make_tree(root, args.entries, args.big_mib)
        port = free_port()
        cpu = sorted(os.sched_getaffinity(0))[0]
        server = subprocess.Popen(
            ["taskset", "-c", str(cpu), os.path.abspath(args.binary), "-p", str(port)],
            cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.05)
            longs = {
                "propfind": request("PROPFIND", "/disk/test/tree", "Depth: infinity\r\n"),
                "get_big": request("GET", "/disk/test/big.bin"),
            }
            for _ in range(args.rounds):
                for name, req in longs.items():
                    r = beside(port, req)
                    r["long"] = name
                    print("RESULT " + json.dumps(r), flush=True)
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
