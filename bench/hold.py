#!/usr/bin/env python3
"""Takes many WebDAV locks fast and keeps them: LOCK (depth 0, a timeout of
an hour, an exclusive write lockinfo) of COUNT new paths FOLDER/d<k>/h<n>,
spread over SUBDIRS subfolders that must exist, over CONNS keep-alive
connections at once, without pipelining. The locks are never released; the
paths need not exist (LOCK makes an empty file there).

  hold.py PORT FOLDER COUNT [--first N] [--conns 32] [--subdirs 100]

Prints one line: RESULT {"ok": locks taken, "bad": other answers,
"last_bad": the last such status, "failed": requests without an answer,
"secs": wall time}. Run several at once with disjoint --first ranges to
spread the load over cores.
"""

import argparse
import asyncio
import json
import re
import time

BODY = (b'<?xml version="1.0" encoding="utf-8"?>'
        b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
        b'<D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>')
LENGTH = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)", re.I)


def lock_path(folder, subdirs, n):
    return "%sd%02d/h%07d" % (folder, n % subdirs, n)


async def one_connection(port, requests, counts):
    """Sends the requests one after the other on one connection (a new one
    after a failure) and counts the answers."""
    reader = writer = None
    for req in requests:
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(req)
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head[9:12])
            m = LENGTH.search(head)
            if m:
                await reader.readexactly(int(m.group(1)))
            if 200 <= status <= 299:
                counts["ok"] += 1
            else:
                counts["bad"] += 1
                counts["last_bad"] = status
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
            counts["failed"] += 1
            if writer is not None:
                writer.close()
            reader = writer = None
    if writer is not None:
        writer.close()


async def main_async(args):
    counts = {"ok": 0, "bad": 0, "last_bad": 0, "failed": 0}
    reqs = [("LOCK %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nDepth: 0\r\n"
             "Timeout: Second-3600\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
             "Content-Length: %d\r\n\r\n"
             % (lock_path(args.folder, args.subdirs, n), args.port, len(BODY))).encode() + BODY
            for n in range(args.first, args.first + args.count)]
    t0 = time.monotonic()
    await asyncio.gather(*(one_connection(args.port, reqs[i::args.conns], counts)
                           for i in range(args.conns)))
    counts["secs"] = time.monotonic() - t0
    return counts


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("port", type=int)
    p.add_argument("folder", help="URL path of the folder, ending in /")
    p.add_argument("count", type=int)
    p.add_argument("--first", type=int, default=0, help="number of the first path")
    p.add_argument("--conns", type=int, default=32)
    p.add_argument("--subdirs", type=int, default=100)
    args = p.parse_args()
    print("RESULT " + json.dumps(asyncio.run(main_async(args))), flush=True)


if __name__ == "__main__":
    main()
