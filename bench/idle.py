#!/usr/bin/env python3
"""Opens many keep-alive connections, makes one GET on each, then holds them idle.

Protocol with the runner (lines on standard output and input):
  1. prints "OPEN <n> <failed>" once every connection has had its answer;
  2. waits for one line on standard input (the runner reads the server's
     memory meanwhile), then makes GETs one after another on one fresh
     connection and checks that every held connection is still open;
  3. prints "RESULT <json>" and exits, closing everything.

It raises its own open-file limit as far as the hard limit allows.
"""

import argparse
import json
import resource
import selectors
import socket
import sys
import time

from clientio import parse_answer, read_answers, still_open


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else max(soft, need)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def open_batch(host, port, path, count, timeout):
    """Connects count sockets, sends a GET on each and reads every answer.
    Returns (sockets whose answer was 2xx, number that failed)."""
    failed = 0
    sel = selectors.DefaultSelector()
    for _ in range(count):
        try:
            s = socket.create_connection((host, port), timeout=timeout)
            s.sendall(request(path))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, bytearray())
        except OSError:
            failed += 1
    good = []
    for s, ans, _ in read_answers(sel, time.monotonic() + timeout):
        if ans and 200 <= ans[0] < 300:
            good.append(s)
        else:
            failed += 1
            s.close()
    for key in list(sel.get_map().values()):
        failed += 1
        key.fileobj.close()
    sel.close()
    return good, failed


def timed_gets(host, port, path, count):
    """Latencies in ms of the GETs that succeeded, made one after another on
    one fresh connection, and how many were not 2xx or failed. A failed GET takes its timeout, so
    after a few failures in a row the rest count as failed untried."""
    lat, bad, in_row = [], 0, 0
    s = None
    for i in range(count):
        t0 = time.perf_counter()
        try:
            if s is None:
                s = socket.create_connection((host, port), timeout=5)
            s.sendall(request(path))
            buf = b""
            while True:
                data = s.recv(65536)
                if not data:
                    raise OSError("closed")
                buf += data
                ans = parse_answer(buf)
                if ans:
                    break
            ok = 200 <= ans[0] < 300
        except OSError:
            ok = False
            if s is not None:
                s.close()
            s = None
        if ok:
            lat.append((time.perf_counter() - t0) * 1000)
        bad += not ok
        in_row = 0 if ok else in_row + 1
        if in_row == 3:
            bad += count - i - 1
            break
    if s is not None:
        s.close()
    return lat, bad


def main():
    p = argparse.ArgumentParser(description="hold idle keep-alive connections")
    p.add_argument("port", type=int)
    p.add_argument("path")
    p.add_argument("count", type=int)
    p.add_argument("--gets", type=int, default=200)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--batch", type=int, default=500)
    args = p.parse_args()
    limit = raise_nofile(args.count + 100)
    held, failed = [], 0
    left = min(args.count, limit - 50)
    failed += args.count - left
    while left > 0:
        n = min(args.batch, left)
        good, bad = open_batch(args.host, args.port, args.path, n, 10)
        held += good
        failed += bad
        left -= n
        if bad:
            # The server takes no more; waiting on every later batch would
            # only add its timeout again and again.
            failed += left
            break
    print("OPEN %d %d" % (len(held), failed), flush=True)
    sys.stdin.readline()
    lat, bad = timed_gets(args.host, args.port, args.path, args.gets)
    lat_sorted = sorted(lat) or [None]
    alive = sum(still_open(s) for s in held)
    result = {"held": len(held), "failed_open": failed, "alive_at_end": alive,
              "gets": len(lat), "gets_bad": bad,
              "p50_ms": lat_sorted[len(lat_sorted) // 2], "max_ms": lat_sorted[-1]}
    print("RESULT " + json.dumps(result), flush=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
