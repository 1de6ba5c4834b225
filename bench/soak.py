#!/usr/bin/env python3
"""Soak test: tolmfsd under many kinds of clients for minutes, then checked.

Starts the built server in a temporary folder of its own (web/ and mod/ hold
a small dataset made here) on a free loopback port and, for --minutes, keeps
it busy with:

- idle keep-alive connections (10,000), each after one GET, held to the end
  with a GET on each once a minute (the server closes a connection idle for
  two minutes);
- worker threads, each in folders of its own in both root folders, making a
  mixed load at a modest rate: GET (whole, ranged, conditional), PROPFIND
  Depth 1 and infinity, PUT (new, replacing, conditional), MKCOL, LOCK and
  UNLOCK (with the writes the lock must refuse and the one it must let
  through), COPY, MOVE, DELETE. A worker alone changes its folders, so it
  knows every answer in advance and the content each file must hold;
- slow clients (200) that send their request header one byte a second;
- clients that never read (50): a GET of a 64 MiB file or a PROPFIND Depth
  infinity of the whole share, then silence;
- after the first minute, attacks one after another: an idle flood
  (connections that send nothing), drip-fed bodies (a PUT whose body comes a
  byte every five seconds) and huge unfinished headers (a megabyte each, the
  end never sent). Each is held until the server ends it (in a --short run a
  few seconds, then the attacker closes); then the server's RSS and
  descriptors must be back where they stood before it.

Then it checks: no answer the workload did not expect; every file holding
what was written last; the server's RSS at the end within a few MiB of where
it stood after the first minute; its descriptors back to their count before
the load once every client has closed; the server alive. Exits 0 when every
check passes, 1 otherwise, 2 when it could not run.

Only loopback addresses are used; every loop is bounded in time and count.
Python's standard library only.
"""

import argparse
import hashlib
import http.client
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from clientio import parse_answer, read_answers, still_open

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HOST = "127.0.0.1"
PROBE = "/disk/test/s"
BIG = "/disk/test/big.bin"
BIG_SIZE = 64 << 20
DAV = "{DAV:}"
# Where each root folder of the share lives below the share folder.
ROOTS = {"/disk/test": "web", "/disk/test2": "mod"}
# The drip-fed uploads go below this root folder's drip/, which no worker uses.
DRIP_ROOT = "/disk/test2"
# The server's own limits the attacks meet (platform/server/server.h).
IDLE_LIMIT = 120.0
HEADER_LIMIT = 60.0
BODY_GRACE = 20.0

LOCKINFO = (b'<?xml version="1.0" encoding="utf-8"?>'
            b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
            b'<D:locktype><D:write/></D:locktype><D:owner>soak</D:owner></D:lockinfo>')
PROPS = (b'<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop>'
         b'<D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>')


def log(text):
    print("soak: " + text, file=sys.stderr, flush=True)


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/soak.py", description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "test", "tolmfsd"),
                   help="the tolmfsd executable (default build/test/tolmfsd)")
    p.add_argument("--minutes", type=float, default=10.0, help="length of the load (default 10)")
    p.add_argument("--short", action="store_true", help="a smoke run of about 30 s of load")
    p.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections")
    p.add_argument("--slow", type=int, default=200, help="clients sending a byte a second")
    p.add_argument("--stuck", type=int, default=50, help="clients that never read")
    p.add_argument("--flood", type=int, default=5000,
                   help="connections of the idle flood (the default keeps all connections below "
                        "the server's cap with a limit of 20,000 descriptors)")
    p.add_argument("--drip", type=int, default=500, help="drip-fed uploads")
    p.add_argument("--huge", type=int, default=200, help="clients sending a huge unfinished header")
    p.add_argument("--no-attacks", action="store_true", help="leave the attacks out")
    p.add_argument("--refresh", type=float, default=60.0,
                   help="seconds between two GETs on one held idle connection (default 60)")
    p.add_argument("--workers", type=int, default=6, help="threads making the mixed load")
    p.add_argument("--rate", type=float, default=8.0,
                   help="operations a second per worker (an operation is 1 to 7 requests)")
    p.add_argument("--seed", type=int, default=1, help="seed of the dataset and the load")
    p.add_argument("--rss-slack", type=float, default=4.0,
                   help="MiB the RSS may grow from the settled figure to the end (default 4)")
    p.add_argument("--fd-slack", type=int, default=4,
                   help="descriptors the server may hold beyond its count before the load")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder and its logs")
    a = p.parse_args(argv)
    a.seconds = 30.0 if a.short else a.minutes * 60.0
    # The RSS is taken as settled after the first minute (a third of a short run).
    a.settle = min(60.0, a.seconds / 3)
    a.sample = 1.0 if a.short else 3.0
    return a


# ---------------------------------------------------------------- the dataset

def make_dataset(share, rng):
    """web/ and mod/ with a probe file, 400 files in six folders, the 64 MiB
    file, and the empty soak/ folders the workers work below. Returns the
    static files as {URL path: content} and the big file's digest."""
    static = {}

    def put(url, data):
        root, rest = url[len("/disk/"):].split("/", 1)
        disk = os.path.join(share, ROOTS["/disk/" + root], rest)
        os.makedirs(os.path.dirname(disk), exist_ok=True)
        with open(disk, "wb") as f:
            f.write(data)
        static[url] = data

    put(PROBE, rng.randbytes(64))
    exts = [".txt", ".bin", "", ".html", ".xml"]
    for d in range(4):
        for i in range(75):
            # A few names that need escaping in URLs and hrefs.
            name = ("f %03d é" % i) if i % 25 == 7 else "f%03d" % i
            put("/disk/test/data/d%d/%s%s" % (d, name, exts[i % len(exts)]),
                rng.randbytes(rng.randrange(0, 16384)))
    for d in range(2):
        for i in range(50):
            put("/disk/test2/data/e%d/g%03d.dat" % (d, i), rng.randbytes(rng.randrange(0, 8192)))
    # The big file: a random MiB turned by a different offset in every MiB.
    block = rng.randbytes(1 << 20)
    digest = hashlib.sha256()
    with open(os.path.join(share, "web", "big.bin"), "wb") as f:
        for i in range(BIG_SIZE >> 20):
            k = (i * 4099) % len(block)
            chunk = block[k:] + block[:k]
            f.write(chunk)
            digest.update(chunk)
    for root in ROOTS.values():
        os.makedirs(os.path.join(share, root, "soak"), exist_ok=True)
    os.makedirs(os.path.join(share, ROOTS[DRIP_ROOT], "drip"), exist_ok=True)
    os.makedirs(os.path.join(share, "config"), exist_ok=True)
    return static, digest.hexdigest()


def disk_path(share, url):
    for prefix, folder in ROOTS.items():
        if url == prefix or url.startswith(prefix + "/"):
            return os.path.join(share, folder, url[len(prefix) + 1:])
    raise ValueError(url)


# ----------------------------------------------------------------- the server

def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def free_ports():
    """Ports below the ephemeral range, so no client connection of the run
    holds one; the start varies with the process id."""
    low, _ = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    start = 21000 + os.getpid() % 5000
    for port in list(range(start, low)) + list(range(1024, start)):
        with socket.socket() as s:
            try:
                s.bind((HOST, port))
            except OSError:
                continue
        yield port


class Server:
    def __init__(self, binary, share):
        self.binary, self.share = binary, share
        self.proc, self.port = None, None

    def start(self):
        """Tries a few free ports (another process may take one meanwhile)."""
        ports = free_ports()
        for _ in range(5):
            self.port = next(ports)
            out = open(os.path.join(self.share, "stdout.log"), "wb")
            err = open(os.path.join(self.share, "stderr.log"), "wb")
            # The limit is raised in the child before exec: the server must
            # hold every idle connection whatever limit the shell gave it.
            self.proc = subprocess.Popen(
                [self.binary, "-p", str(self.port), "-c", os.path.join(self.share, "config")],
                cwd=self.share, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                start_new_session=True, preexec_fn=raise_nofile)
            out.close()
            err.close()
            if self.wait_ready():
                return True
            self.stop()
        return False

    def wait_ready(self, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                c = http.client.HTTPConnection(HOST, self.port, timeout=2)
                c.request("GET", PROBE)
                r = c.getresponse()
                r.read()
                c.close()
                if r.status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def fds(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.proc.pid))
        except OSError:
            return -1

    def fd_kinds(self):
        """{what a descriptor names: how many}, sockets and event objects by kind."""
        kinds = {}
        try:
            for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
                try:
                    what = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
                except OSError:
                    continue
                what = what.split(":[")[0] + ":" if what.startswith(("socket:", "pipe:")) else what
                kinds[what] = kinds.get(what, 0) + 1
        except OSError:
            pass
        return kinds

    def warm(self, count):
        """Connections that each make one GET, then close. Each event loop of
        the server makes its poller and timer descriptors on its first
        connection; these are counted in before the load, not as a leak."""
        for _ in range(count):
            try:
                c = http.client.HTTPConnection(HOST, self.port, timeout=5)
                c.request("GET", PROBE)
                c.getresponse().read()
                c.close()
            except (OSError, http.client.HTTPException):
                pass

    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def stop(self):
        if self.proc is None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(5)
                break
            except subprocess.TimeoutExpired:
                pass


class RssSampler(threading.Thread):
    """VmRSS every `period` seconds, with the time since the load began."""

    def __init__(self, server, period, t0):
        super().__init__(daemon=True)
        self.server, self.period, self.t0 = server, period, t0
        self.samples = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set() and self.server.alive():
            self.samples.append((time.monotonic() - self.t0, self.server.rss_kib()))
            self.stop.wait(self.period)

    def at(self, t):
        later = [kib for when, kib in self.samples if when >= t]
        return later[0] if later else (self.samples[-1][1] if self.samples else 0)


# ------------------------------------------------------------- the accounting

class Tally:
    """Requests by method and the answers nobody expected; shared by every
    client thread."""

    def __init__(self):
        self.mu = threading.Lock()
        self.by_method = {}
        self.unexpected = []
        self.unexpected_count = 0

    def count(self, method, n=1):
        with self.mu:
            self.by_method[method] = self.by_method.get(method, 0) + n

    def bad(self, who, what, expected, got):
        with self.mu:
            self.unexpected_count += 1
            if len(self.unexpected) < 20:
                self.unexpected.append("%s: %s: expected %s, got %s" % (who, what, expected, got))


def get_request(path, host=HOST):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()


# ------------------------------------------------------ idle connections

def open_idle(port, count, want, tally, batch=500, timeout=30.0):
    """count connections, each after one GET of the probe answered 200 with
    its content. Returns (held sockets, failures)."""
    held, failed = [], 0
    while len(held) + failed < count:
        n = min(batch, count - len(held) - failed)
        sel = selectors.DefaultSelector()
        for _ in range(n):
            try:
                s = socket.create_connection((HOST, port), timeout=10)
                s.sendall(get_request(PROBE))
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, bytearray())
            except OSError as e:
                failed += 1
                tally.bad("idle", "connect and GET %s" % PROBE, "200", "socket error %s" % e)
        for s, ans, buf in read_answers(sel, time.monotonic() + timeout):
            if ans and ans[0] == 200 and ans[2] == want and ans[3] == len(buf):
                held.append(s)
                continue
            failed += 1
            tally.bad("idle", "GET %s" % PROBE, "200 with its content",
                      ("status %d, %d bytes" % (ans[0], len(ans[2]))) if ans else "closed")
            s.close()
        for key in list(sel.get_map().values()):
            failed += 1
            tally.bad("idle", "GET %s" % PROBE, "an answer", "none within %d s" % timeout)
            key.fileobj.close()
        sel.close()
        tally.count("GET", n)
        if failed:
            break  # the server takes no more: later batches would only wait again
    return held, failed


def check_idle(held, sample, want, tally, rng, timeout=30.0):
    """Peeks at every held connection for a close, then sends a GET on a
    sample of those still open. Returns (closed seen by peeking, sample
    size, sample answered well)."""
    alive = [s for s in held if still_open(s)]
    closed = len(held) - len(alive)
    sel = selectors.DefaultSelector()
    chosen = rng.sample(alive, min(sample, len(alive)))
    for s in chosen:
        try:
            s.send(get_request(PROBE))
            sel.register(s, selectors.EVENT_READ, bytearray())
        except OSError as e:
            tally.bad("idle", "GET %s after idling" % PROBE, "200", "socket error %s" % e)
    good = 0
    for s, ans, buf in read_answers(sel, time.monotonic() + timeout):
        if ans and ans[0] == 200 and ans[2] == want:
            good += 1
        else:
            tally.bad("idle", "GET %s after idling" % PROBE, "200 with its content",
                      ("status %d" % ans[0]) if ans else "closed")
    for _ in sel.get_map():
        tally.bad("idle", "GET %s after idling" % PROBE, "an answer", "none within %d s" % timeout)
    sel.close()
    tally.count("GET", len(chosen))
    return closed, len(chosen), good


class IdleKeeper(threading.Thread):
    """A GET on each held idle connection once every `period` seconds, a
    slice of them each second, as a keep-alive client that asks now and then
    does: the server closes a connection idle for IDLE_LIMIT. A connection
    that fails or answers wrongly is recorded and dropped from `held`."""

    def __init__(self, held, want, tally, period):
        super().__init__(daemon=True)
        self.held, self.want, self.tally, self.period = held, want, tally, period
        self.stop = threading.Event()
        self.asked = self.lost = 0

    def run(self):
        sel = selectors.DefaultSelector()
        next_i, next_tick = 0, time.monotonic() + 1
        while not self.stop.is_set():
            if time.monotonic() >= next_tick and self.held:
                next_tick += 1
                n = -(-len(self.held) * 1 // int(max(1, self.period)))
                for _ in range(min(n, len(self.held))):
                    s = self.held[next_i % len(self.held)]
                    next_i += 1
                    if s in sel.get_map():
                        continue
                    try:
                        s.send(get_request(PROBE))
                        sel.register(s, selectors.EVENT_READ, bytearray())
                        self.asked += 1
                    except OSError as e:
                        self.drop(s, "socket error %s" % e)
            self.read(sel, min(0.2, max(0.0, next_tick - time.monotonic())))
        # What was asked is read whole, so the connections are left clean.
        deadline = time.monotonic() + 30
        while sel.get_map() and time.monotonic() < deadline:
            self.read(sel, 0.5)
        for key in list(sel.get_map().values()):
            sel.unregister(key.fileobj)
            self.drop(key.fileobj, "no answer within 30 s")
        sel.close()
        self.tally.count("GET", self.asked)

    def read(self, sel, timeout):
        for s, ans, buf in read_answers(sel, time.monotonic() + timeout, wait=timeout):
            if not ans or ans[0] != 200 or ans[2] != self.want or ans[3] != len(buf):
                self.drop(s, ("status %d" % ans[0]) if ans else "closed")

    def drop(self, s, got):
        self.tally.bad("idle", "GET %s on a held connection" % PROBE, "200 with its content", got)
        self.lost += 1
        if s in self.held:
            self.held.remove(s)
        s.close()


# ---------------------------------------------------------------- the attacks

class Attacks(threading.Thread):
    """The attacks, one after another while the load runs. Each phase opens
    its connections, holds them until the server has ended each (a --short
    run closes them itself after a few seconds), then waits for the server's
    descriptors and RSS to come back to where they stood before the phase.
    Every phase gives one row for the table.

    A first round of each attack, closed by the attacker after a second,
    comes before: the server keeps what its busiest moment made and reuses it
    (the pages of up to 256 coroutine stacks, asio's state of every socket it
    has had at once), so the first peak of a kind leaves the RSS a few MiB
    higher and the next one none. `settled_rss` is the RSS after those
    rounds, the figure the end of the run is held to."""

    def __init__(self, server, args, share, start_at):
        super().__init__(daemon=True)
        self.server, self.args, self.share, self.start_at = server, args, share, start_at
        self.stop = threading.Event()
        self.rows = []
        self.problems = []
        self.settled_rss = None

    def head_of_drip(self, i):
        return ("PUT %s/drip/d%d HTTP/1.1\r\nHost: %s\r\nContent-Length: 1048576\r\n\r\n"
                % (DRIP_ROOT, i, HOST)).encode()

    def huge_head(self):
        # A megabyte of fields (just below the header limit), the end never sent.
        head = ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (PROBE, HOST)).encode()
        return head + b"".join(b"X-Pad-%03d: %s\r\n" % (i, b"p" * 8180) for i in range(127))

    def first_rounds(self):
        fds0 = self.server.fds()
        huge = self.huge_head()
        for count, first in ((self.args.flood, lambda i: b""),
                             (self.args.drip, lambda i: self.head_of_drip(i) + b"d"),
                             (self.args.huge, lambda i: huge)):
            socks = []
            for i in range(count):
                got, _ = self.connect(1, first(i))
                socks += got
            time.sleep(1)
            for s in socks:
                s.close()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.server.fds() > fds0 + self.args.fd_slack:
                time.sleep(0.5)
        time.sleep(2)
        self.settled_rss = self.server.rss_kib()

    def run(self):
        self.stop.wait(max(0.0, self.start_at - time.monotonic()))
        self.peak_fds = self.peak_rss = 0
        self.first_rounds()
        phases = [(self.args.flood, "idle flood", self.flood),
                  (self.args.drip, "drip-fed bodies", self.drip),
                  (self.args.huge, "huge unfinished headers", self.huge)]
        for count, name, fn in phases:
            if self.stop.is_set() or count <= 0:
                continue
            fds0, rss0 = self.server.fds(), self.server.rss_kib()
            self.peak_fds, self.peak_rss = fds0, rss0
            t0 = time.monotonic()
            row = {"phase": name, "clients": count, "fds0": fds0, "rss0": rss0}
            try:
                row.update(fn(count))
            except Exception as e:  # a fault of this script: shown, and the run fails
                self.problems.append("%s: script error %s %s" % (name, type(e).__name__, e))
                continue
            # Everything the phase took is to come back: the descriptors to
            # their count before it, the RSS to the settled figure.
            rss_back = max(rss0, self.settled_rss) + self.args.rss_slack * 1024
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (
                    self.server.fds() <= fds0 + self.args.fd_slack
                    and self.server.rss_kib() <= rss_back):
                self.sample()
                time.sleep(0.5)
            row.update(secs=time.monotonic() - t0, fds_peak=self.peak_fds, rss_peak=self.peak_rss,
                       fds1=self.server.fds(), rss1=self.server.rss_kib())
            if row["fds1"] > fds0 + self.args.fd_slack:
                self.problems.append("%s: descriptors %d before, %d after" % (name, fds0, row["fds1"]))
            if row["rss1"] > rss_back:
                self.problems.append("%s: RSS %d KiB before (settled %d), %d KiB after"
                                     % (name, rss0, self.settled_rss, row["rss1"]))
            self.rows.append(row)
            log("attack %s: %s" % (name, row["did"]))

    def sample(self):
        self.peak_fds = max(self.peak_fds, self.server.fds())
        self.peak_rss = max(self.peak_rss, self.server.rss_kib())

    def connect(self, count, first=b""):
        """count connections, each sending `first`; those that failed are counted."""
        socks, failed = [], 0
        for i in range(count):
            try:
                s = socket.create_connection((HOST, self.server.port), timeout=10)
                if first:
                    s.sendall(first)
                s.setblocking(False)
                socks.append(s)
            except OSError:
                failed += 1
            if i % 500 == 499:
                self.sample()
        return socks, failed

    def hold(self, socks, limit, tick=None):
        """Waits until the server has ended every connection or the limit
        passed; tick() is called every 5 s with the connections still open.
        Returns {socket: (seconds held, bytes the server sent)} of those the
        server ended; the rest are closed here."""
        sel = selectors.DefaultSelector()
        t0 = time.monotonic()
        for s in socks:
            sel.register(s, selectors.EVENT_READ, bytearray())
        ended = {}
        next_tick = t0 + 5
        while sel.get_map() and time.monotonic() - t0 < limit and not self.stop.is_set():
            for key, _ in sel.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                key.data.extend(data)
                if not data:
                    ended[key.fileobj] = (time.monotonic() - t0, bytes(key.data))
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
            if tick and time.monotonic() >= next_tick:
                next_tick += 5
                tick([k.fileobj for k in sel.get_map().values()])
            self.sample()
        left = [k.fileobj for k in sel.get_map().values()]
        for s in left:
            sel.unregister(s)
            s.close()
        sel.close()
        return ended, len(left)

    def spread(self, ended):
        times = sorted(t for t, _ in ended.values())
        return "%.0f to %.0f s" % (times[0], times[-1]) if times else "-"

    def flood(self, count):
        socks, failed = self.connect(count)
        limit = 4.0 if self.args.short else IDLE_LIMIT + 30
        ended, left = self.hold(socks, limit)
        answered = sum(1 for _, data in ended.values() if data)
        if answered:
            self.problems.append("idle flood: %d connections that sent nothing got an answer" % answered)
        if not self.args.short and left:
            self.problems.append("idle flood: %d connections still open after %.0f s" % (left, limit))
        return {"did": "%d closed by the server after %s idle, %d closed by the attacker, %d failed "
                       "to connect" % (len(ended), self.spread(ended), left, failed)}

    def drip(self, count):
        folder = os.path.join(self.share, ROOTS[DRIP_ROOT], "drip")
        socks = []
        failed = 0
        for i in range(count):
            got, bad = self.connect(1, self.head_of_drip(i))
            socks += got
            failed += bad

        def one_byte_each(open_socks):
            for s in open_socks:
                try:
                    s.send(b"d")
                except OSError:
                    pass
        limit = 6.0 if self.args.short else BODY_GRACE + 60
        ended, left = self.hold(socks, limit, one_byte_each)
        answered = sum(1 for _, data in ended.values() if data)
        if answered:
            self.problems.append("drip-fed bodies: %d got an answer" % answered)
        if not self.args.short and left:
            self.problems.append("drip-fed bodies: %d still open after %.0f s" % (left, limit))
        stored = os.listdir(folder)
        if stored:
            self.problems.append("drip-fed bodies: %d files left in %s" % (len(stored), folder))
        return {"did": "%d closed by the server after %s, %d closed by the attacker, %d failed to "
                       "connect; %d files stored" % (len(ended), self.spread(ended), left, failed,
                                                    len(stored))}

    def huge(self, count):
        socks, failed = self.connect(count, self.huge_head())
        limit = 5.0 if self.args.short else HEADER_LIMIT + 30
        ended, left = self.hold(socks, limit)
        refused = sum(1 for _, data in ended.values() if data.startswith(b"HTTP/1.1 503 ")
                      and b"\r\nRetry-After: 1\r\n" in data)
        closed = sum(1 for _, data in ended.values() if not data)
        other = len(ended) - refused - closed
        if other:
            self.problems.append("huge headers: %d answers other than 503 with Retry-After" % other)
        if not refused:
            self.problems.append("huge headers: none refused for the header budget")
        if not self.args.short and left:
            self.problems.append("huge headers: %d still open after %.0f s" % (left, limit))
        return {"did": "%d answered 503 at once, %d closed by the header deadline after %s, %d "
                       "closed by the attacker, %d failed to connect"
                       % (refused, closed, self.spread({k: v for k, v in ended.items() if not v[1]}),
                          left, failed)}


# ---------------------------------------------------------- slow clients

class SlowClients(threading.Thread):
    """Clients that send a request header one byte a second, read the answer,
    and start over on the same connection. A client cut off by the server
    (closed, or answered before its header was whole) reconnects at the next
    tick. The first header of client i starts i bytes in, so that answers
    come at every second of the run rather than all at once."""

    REQUEST = ("GET %s HTTP/1.1\r\nHost:h\r\n\r\n" % PROBE).encode()

    def __init__(self, port, count, want, tally, stop_at):
        super().__init__(daemon=True)
        self.port, self.count, self.want, self.tally = port, count, want, tally
        self.stop_at = stop_at
        self.stop = threading.Event()
        self.completed = self.cut_off = self.reconnect_failed = 0
        self.clients = []

    def connect(self, c, sent):
        try:
            s = socket.create_connection((HOST, self.port), timeout=5)
            s.sendall(self.REQUEST[:sent])
            s.setblocking(False)
        except OSError:
            self.reconnect_failed += 1
            return
        c.update(sock=s, sent=sent, buf=bytearray())
        self.sel.register(s, selectors.EVENT_READ, c)

    def drop(self, c):
        self.sel.unregister(c["sock"])
        c["sock"].close()
        c["sock"] = None

    def readable(self, c):
        s = c["sock"]
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        whole = c["sent"] == len(self.REQUEST)
        if not data:
            if whole:
                self.tally.bad("slow", "GET %s sent a byte a second" % PROBE, "an answer",
                               "closed after %d bytes of answer" % len(c["buf"]))
            else:
                self.cut_off += 1
            return self.drop(c)
        c["buf"] += data
        ans = parse_answer(c["buf"])
        if ans is None:
            return
        if not whole:
            # A header deadline answers (408 or the like) and closes.
            self.cut_off += 1
            return self.drop(c)
        if ans[0] != 200 or ans[2] != self.want or ans[3] != len(c["buf"]):
            self.tally.bad("slow", "GET %s sent a byte a second" % PROBE,
                           "200 with its content", "status %d, %d bytes" % (ans[0], len(ans[2])))
            return self.drop(c)
        self.completed += 1
        c["sent"], c["buf"] = 0, bytearray()

    def tick(self):
        for c in self.clients:
            if c["sock"] is None:
                self.connect(c, 0)
            elif c["sent"] < len(self.REQUEST):
                try:
                    c["sock"].send(self.REQUEST[c["sent"]:c["sent"] + 1])
                    c["sent"] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    self.cut_off += 1
                    self.drop(c)

    def run(self):
        self.sel = selectors.DefaultSelector()
        for i in range(self.count):
            c = {"sock": None}
            self.clients.append(c)
            self.connect(c, i % len(self.REQUEST))
        next_tick = time.monotonic() + 1
        while not self.stop.is_set() and time.monotonic() < self.stop_at:
            for key, _ in self.sel.select(timeout=max(0.0, next_tick - time.monotonic())):
                if key.data["sock"] is key.fileobj:
                    self.readable(key.data)
            if time.monotonic() >= next_tick:
                self.tick()
                next_tick += 1

    def unfinished(self):
        return sum(c["sock"] is not None and c["sent"] > 0 for c in self.clients)

    def close(self):
        for c in self.clients:
            if c["sock"] is not None:
                c["sock"].close()
        self.tally.count("GET", self.completed + self.cut_off + self.unfinished())


# --------------------------------------------------- clients that never read

def open_stuck(port, count, tally):
    """Half GET the big file, half PROPFIND Depth infinity of the whole share;
    a small receive buffer makes the server's writes block soon."""
    socks = []
    for i in range(count):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect((HOST, port))
            if i % 2 == 0:
                s.sendall(get_request(BIG))
                tally.count("GET")
            else:
                s.sendall(("PROPFIND /disk/ HTTP/1.1\r\nHost: %s\r\nDepth: infinity\r\n"
                           "Content-Length: 0\r\n\r\n" % HOST).encode())
                tally.count("PROPFIND")
            socks.append(s)
        except OSError as e:
            tally.bad("stuck", "connect and send", "accepted", "socket error %s" % e)
    return socks


# ---------------------------------------------------------------- the workers

class OpAbort(Exception):
    """An answer was not the expected one (already recorded)."""


def parent_of(path):
    return path.rsplit("/", 1)[0]


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


class Worker(threading.Thread):
    """The mixed load in two folders of its own (one per root folder). The
    model holds every file (content, and entity tag when known) and folder
    below them; every answer is checked against it and every change applied
    to it. After an unexpected answer the model is read again from the disk,
    so one fault is not reported again by every later request."""

    MAX_FILES = 60
    MAX_DIRS = 8
    MAX_DEPTH = 3  # folder levels below the worker's own folder

    def __init__(self, n, port, share, static, big_digest, tally, args, stop_at):
        super().__init__(daemon=True)
        self.n, self.port, self.share, self.static = n, port, share, static
        self.big_digest, self.tally, self.args = big_digest, tally, args
        self.stop_at = stop_at
        self.stop = threading.Event()
        self.rng = random.Random(args.seed * 1000 + n)
        self.tops = ["/disk/test/soak/w%d" % n, "/disk/test2/soak/w%d" % n]
        self.files = {}  # path -> [content, entity tag or None]
        self.dirs = set()
        self.gone = []  # paths that once held a file and hold none now
        self.serial = 0
        self.conn = None
        self.requests = 0
        self.ops = 0
        self.last_big = -1e9
        self.script_errors = []

    # -- requests

    def fresh(self, parent, prefix="n"):
        self.serial += 1
        name = "%s%d" % (prefix, self.serial)
        if self.serial % 9 == 4:
            name += " é+%"  # needs escaping
        return parent + "/" + name + (".txt" if prefix == "n" else "")

    def url(self, path):
        return urllib.parse.quote(path, safe="/")

    def destination(self, path):
        # A full URL (its host must be the request's own) or a bare path.
        if self.rng.random() < 0.5:
            return "http://%s:%d%s" % (HOST, self.port, self.url(path))
        return self.url(path)

    def call(self, method, path, expected, body=None, headers=None, what=None):
        """One request; an answer outside `expected` is recorded and aborts
        the operation."""
        if self.conn is None or self.requests % 200 == 0:
            # A fresh connection now and then, so accepting is soaked too.
            if self.conn is not None:
                self.conn.close()
            self.conn = http.client.HTTPConnection(HOST, self.port, timeout=60)
        self.requests += 1
        self.tally.count(method)
        desc = what or "%s %s%s" % (method, path, "".join(
            " [%s: %s]" % kv for kv in (headers or {}).items()
            if kv[0] in ("Depth", "Overwrite", "If", "If-Match", "If-None-Match", "Range")))
        try:
            self.conn.request(method, self.url(path), body=body, headers=headers or {})
            r = self.conn.getresponse()
            data = r.read()
        except (OSError, http.client.HTTPException) as e:
            self.conn.close()
            self.conn = None
            self.tally.bad("w%d" % self.n, desc, "/".join(map(str, expected)),
                           "%s %s" % (type(e).__name__, e))
            raise OpAbort()
        if r.status not in expected:
            self.tally.bad("w%d" % self.n, desc, "/".join(map(str, expected)),
                           "%d %r" % (r.status, data[:120]))
            raise OpAbort()
        return r.status, r, data

    def wrong(self, what, expected, got):
        self.tally.bad("w%d" % self.n, what, expected, got)
        raise OpAbort()

    # -- the model

    def resync(self):
        """The model read afresh from the disk (entity tags unknown)."""
        self.files, self.dirs = {}, set()
        for top in self.tops:
            base = disk_path(self.share, top)
            for dirpath, dirnames, filenames in os.walk(base):
                rel = os.path.relpath(dirpath, base)
                url = top if rel == "." else top + "/" + rel
                self.dirs.add(url)
                for name in filenames:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        self.files[url + "/" + name] = [f.read(), None]

    def children(self, folder, deep):
        """{path: size, or None for a folder} at or below folder."""
        out = {folder: None}
        for d in self.dirs:
            if d != folder and under(d, folder) and (deep or parent_of(d) == folder):
                out[d] = None
        for p, (data, _) in self.files.items():
            if under(p, folder) and (deep or parent_of(p) == folder):
                out[p] = len(data)
        return out

    def depth(self, path):
        top = next(t for t in self.tops if under(path, t))
        return path[len(top):].count("/")

    def subdirs(self):
        return sorted(d for d in self.dirs if d not in self.tops)

    def new_file_path(self):
        return self.fresh(self.rng.choice(sorted(self.dirs)))

    def any_file(self):
        return self.rng.choice(sorted(self.files))

    def content(self):
        big = self.rng.random() < 0.03
        return self.rng.randbytes(self.rng.randrange(0, (2 << 20) if big else 32768))

    def drop_tree(self, folder):
        for p in [p for p in self.files if under(p, folder)]:
            del self.files[p]
            self.gone.append(p)
        self.dirs = {d for d in self.dirs if not under(d, folder)}

    def copy_tree(self, src, dst, move):
        for d in [d for d in self.dirs if under(d, src)]:
            self.dirs.add(dst + d[len(src):])
        for p in [p for p in self.files if under(p, src)]:
            self.files[dst + p[len(src):]] = [self.files[p][0], None]
        if move:
            for p in [p for p in self.files if under(p, src)]:
                del self.files[p]
                self.gone.append(p)
            self.dirs = {d for d in self.dirs if not under(d, src)}

    # -- the operations; each returns normally or raises OpAbort

    def op_get(self):
        path = self.any_file()
        data, tag = self.files[path]
        roll = self.rng.random()
        if roll < 0.1 and tag:
            self.call("GET", path, (304,), headers={"If-None-Match": tag})
            return
        if roll < 0.2 and len(data) > 10:
            a = self.rng.randrange(0, len(data) - 1)
            b = self.rng.randrange(a, len(data))
            _, _, got = self.call("GET", path, (206,), headers={"Range": "bytes=%d-%d" % (a, b)})
            if got != data[a:b + 1]:
                self.wrong("GET %s bytes %d-%d" % (path, a, b), "%d bytes as written" % (b - a + 1),
                           "%d other bytes" % len(got))
            return
        _, r, got = self.call("GET", path, (200,))
        if got != data:
            self.wrong("GET %s" % path, "the %d bytes last written" % len(data),
                       "%d other bytes" % len(got))
        etag = r.getheader("ETag")
        if tag and etag != tag:
            self.wrong("GET %s" % path, "ETag %s (of its PUT)" % tag, "ETag %s" % etag)
        self.files[path][1] = etag

    def op_get_missing(self):
        path = self.gone[-1] if self.gone and self.rng.random() < 0.7 else self.fresh(self.tops[0])
        if path in self.files:
            return
        self.call(self.rng.choice(["GET", "DELETE"]), path, (404,))

    def op_get_static(self):
        path = self.rng.choice(self.static_paths)
        data = self.static[path]
        if self.rng.random() < 0.2 and len(data) > 100:
            a = self.rng.randrange(0, len(data) // 2)
            _, _, got = self.call("GET", path, (206,), headers={"Range": "bytes=%d-" % a})
            if got != data[a:]:
                self.wrong("GET %s bytes %d-" % (path, a), "the dataset's bytes", "other bytes")
            return
        _, _, got = self.call("GET", path, (200,))
        if got != data:
            self.wrong("GET %s" % path, "the dataset's %d bytes" % len(data), "%d other bytes" % len(got))

    def op_get_big(self):
        self.last_big = time.monotonic()
        self.tally.count("GET")
        digest, size = hashlib.sha256(), 0
        try:
            c = http.client.HTTPConnection(HOST, self.port, timeout=60)
            c.request("GET", BIG)
            r = c.getresponse()
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                digest.update(chunk)
                size += len(chunk)
            c.close()
        except (OSError, http.client.HTTPException) as e:
            self.wrong("GET %s" % BIG, "200", "%s %s" % (type(e).__name__, e))
        if r.status != 200 or size != BIG_SIZE or digest.hexdigest() != self.big_digest:
            self.wrong("GET %s" % BIG, "200 with the dataset's %d bytes" % BIG_SIZE,
                       "status %d, %d bytes%s" % (r.status, size,
                                                  "" if size != BIG_SIZE else " that differ"))

    def op_put_new(self):
        path = self.new_file_path()
        data = self.content()
        headers = {"If-None-Match": "*"} if self.rng.random() < 0.2 else {}
        # PUT answers 201 whether or not it replaced a file.
        _, r, _ = self.call("PUT", path, (201,), body=data, headers=headers)
        self.files[path] = [data, r.getheader("ETag")]

    def op_put_over(self):
        path = self.any_file()
        data = self.content()
        tag = self.files[path][1]
        roll = self.rng.random()
        if roll < 0.1:
            self.call("PUT", path, (412,), body=data, headers={"If-None-Match": "*"})
            return
        if roll < 0.2:
            self.call("PUT", path, (412,), body=data, headers={"If-Match": '"0"'})
            return
        headers = {"If-Match": tag} if roll < 0.4 and tag else {}
        _, r, _ = self.call("PUT", path, (201,), body=data, headers=headers)
        self.files[path] = [data, r.getheader("ETag")]

    def op_mkcol(self):
        parents = sorted(d for d in self.dirs if self.depth(d) < 2)
        if self.rng.random() < 0.15 and self.subdirs():
            self.call("MKCOL", self.rng.choice(self.subdirs()), (405,))
            return
        path = self.fresh(self.rng.choice(parents), "d")
        self.call("MKCOL", path, (201,))
        self.dirs.add(path)

    def op_delete_file(self):
        path = self.any_file()
        if self.rng.random() < 0.1 and self.files[path][1]:
            self.call("DELETE", path, (412,), headers={"If-Match": '"0"'})
            return
        self.call("DELETE", path, (204,))
        del self.files[path]
        self.gone.append(path)

    def op_delete_dir(self):
        path = self.rng.choice(self.subdirs())
        self.call("DELETE", path, (204,))
        self.drop_tree(path)

    def op_copy_file(self):
        src = self.any_file()
        others = [p for p in self.files if p != src]
        roll = self.rng.random()
        if roll < 0.3 and others:
            dst = self.rng.choice(sorted(others))
            if roll < 0.08:
                self.call("COPY", src, (412,), headers={"Destination": self.destination(dst),
                                                        "Overwrite": "F"})
                return
            self.call("COPY", src, (204,), headers={"Destination": self.destination(dst)})
        else:
            dst = self.new_file_path()
            self.call("COPY", src, (201,), headers={"Destination": self.destination(dst)})
        self.files[dst] = [self.files[src][0], None]

    def op_move_file(self):
        src = self.any_file()
        others = [p for p in self.files if p != src]
        roll = self.rng.random()
        if roll < 0.3 and others:
            dst = self.rng.choice(sorted(others))
            if roll < 0.1:
                # Without Overwrite a MOVE never replaces.
                self.call("MOVE", src, (412,), headers={"Destination": self.destination(dst)})
                return
            self.call("MOVE", src, (204,), headers={"Destination": self.destination(dst),
                                                    "Overwrite": "T"})
        else:
            dst = self.new_file_path()
            self.call("MOVE", src, (201,), headers={"Destination": self.destination(dst)})
        self.files[dst] = [self.files.pop(src)[0], None]
        self.gone.append(src)

    def tree_target(self, src):
        """A new folder path outside src whose copy of src stays shallow."""
        height = max(self.depth(d) - self.depth(src) for d in self.dirs if under(d, src))
        parents = [d for d in self.dirs if not under(d, src)
                   and self.depth(d) + 1 + height <= self.MAX_DEPTH]
        return self.fresh(self.rng.choice(sorted(parents)), "d") if parents else None

    def op_copy_dir(self):
        src = self.rng.choice(self.subdirs())
        dst = self.tree_target(src)
        if dst is None:
            return
        self.call("COPY", src, (201,), headers={"Destination": self.destination(dst),
                                                "Depth": "infinity"})
        self.copy_tree(src, dst, move=False)

    def op_move_dir(self):
        src = self.rng.choice(self.subdirs())
        dst = self.tree_target(src)
        if dst is None:
            return
        self.call("MOVE", src, (201,), headers={"Destination": self.destination(dst)})
        self.copy_tree(src, dst, move=True)

    def propfind(self, path, depth, want):
        _, _, body = self.call("PROPFIND", path, (207,), body=PROPS, headers={"Depth": depth})
        what = "PROPFIND %s [Depth: %s]" % (path, depth)
        try:
            doc = ET.fromstring(body)
        except ET.ParseError as e:
            self.wrong(what, "a multistatus document", "XML that does not parse (%s)" % e)
        got = {}
        for resp in doc.iter(DAV + "response"):
            href = urllib.parse.unquote(urllib.parse.urlsplit(resp.findtext(DAV + "href")).path)
            size, folder = None, False
            for ps in resp.iter(DAV + "propstat"):
                if " 200 " not in (ps.findtext(DAV + "status") or ""):
                    continue
                folder = folder or ps.find(".//" + DAV + "collection") is not None
                text = ps.findtext(".//" + DAV + "getcontentlength")
                if text:
                    size = int(text)
            key = href.rstrip("/")
            if key in got:
                self.wrong(what, "one response per resource", "%s twice" % key)
            got[key] = None if folder else size
        if got != want:
            missing = sorted(set(want) - set(got))[:3]
            extra = sorted(set(got) - set(want))[:3]
            sizes = sorted(p for p in set(got) & set(want) if got[p] != want[p])[:3]
            self.wrong(what, "%d responses as in the model" % len(want),
                       "%d; missing %s, extra %s, wrong size or kind %s"
                       % (len(got), missing, extra, sizes))

    def op_propfind1(self):
        folder = self.rng.choice(sorted(self.dirs))
        self.propfind(folder, "1", self.children(folder, deep=False))

    def op_propfind_inf(self):
        folder = self.rng.choice(self.tops)
        self.propfind(folder, "infinity", self.children(folder, deep=True))

    def op_propfind_static(self):
        folder = self.rng.choice(["/disk/test/data/d%d" % self.rng.randrange(4), "/disk/test2/data"])
        want = {folder: None}
        for p, data in self.static.items():
            if under(p, folder):
                want[p] = len(data)
                want.setdefault(parent_of(p), None)
        self.propfind(folder, "infinity", want)

    def lock(self, path, depth):
        status, r, _ = self.call("LOCK", path, (200, 201), body=LOCKINFO,
                                 headers={"Depth": depth, "Timeout": "Second-3600"})
        token = r.getheader("Lock-Token") or ""
        if not (token.startswith("<") and token.endswith(">")):
            self.wrong("LOCK %s" % path, "a Lock-Token header", repr(token))
        return status, token

    def op_lock_file(self):
        existing = self.rng.random() < 0.6
        path = self.any_file() if existing else self.new_file_path()
        want = (200,) if existing else (201,)
        status, token = self.lock(path, "0")
        if status not in want:
            self.call("UNLOCK", path, (204,), headers={"Lock-Token": token})
            self.wrong("LOCK %s" % path, str(want[0]), str(status))
        if not existing:
            self.files[path] = [b"", None]  # a LOCK on nothing leaves an empty file
        held = True
        try:
            # What the lock must refuse without its token ...
            self.call("LOCK", path, (423,), body=LOCKINFO, headers={"Depth": "0"})
            self.call("PUT", path, (423,), body=b"refused")
            self.call("DELETE", path, (423,))
            if self.rng.random() < 0.5:
                self.call("MOVE", path, (423,), headers={"Destination": self.destination(
                    self.new_file_path())})
            # ... and the write it lets through with it.
            data = self.content()
            _, r, _ = self.call("PUT", path, (201,), body=data, headers={"If": "(%s)" % token})
            self.files[path] = [data, r.getheader("ETag")]
            _, _, got = self.call("GET", path, (200,))
            if got != data:
                self.wrong("GET %s (locked)" % path, "the %d bytes just written" % len(data),
                           "%d other bytes" % len(got))
            self.call("UNLOCK", path, (204,), headers={"Lock-Token": token})
            held = False
            self.call("UNLOCK", path, (409,), headers={"Lock-Token": token})
        finally:
            if held:
                self.release(path, token)

    def op_lock_dir(self):
        folder = self.rng.choice(self.subdirs() or self.tops)
        status, token = self.lock(folder, "infinity")
        held = True
        try:
            if status != 200:
                self.wrong("LOCK %s" % folder, "200", str(status))
            member = self.fresh(folder)
            self.call("PUT", member, (423,), body=b"refused")
            self.call("MKCOL", self.fresh(folder, "d"), (423,))
            if self.files:
                src = self.any_file()
                if not under(src, folder):
                    self.call("COPY", src, (423,), headers={"Destination": self.destination(member)})
            data = self.content()
            _, r, _ = self.call("PUT", member, (201,), body=data, headers={"If": "(%s)" % token})
            self.files[member] = [data, r.getheader("ETag")]
            self.call("UNLOCK", folder, (204,), headers={"Lock-Token": token})
            held = False
        finally:
            if held:
                self.release(folder, token)

    def release(self, path, token):
        try:
            self.call("UNLOCK", path, (204,), headers={"Lock-Token": token})
        except OpAbort:
            pass

    # -- the loop

    def choose(self):
        nfiles, ndirs = len(self.files), len(self.subdirs())
        full = nfiles >= self.MAX_FILES
        ops = [(self.op_put_new, 2 if full else 10), (self.op_propfind1, 5),
               (self.op_propfind_inf, 3), (self.op_propfind_static, 1), (self.op_get_static, 8),
               (self.op_get_missing, 2), (self.op_lock_dir, 2)]
        if nfiles:
            ops += [(self.op_get, 20), (self.op_put_over, 8), (self.op_lock_file, 4),
                    (self.op_copy_file, 2 if full else 5), (self.op_move_file, 5),
                    (self.op_delete_file, 16 if full else 5)]
        if ndirs < self.MAX_DIRS:
            ops.append((self.op_mkcol, 2))
        if ndirs:
            ops += [(self.op_delete_dir, 2 if ndirs > 4 or nfiles > self.MAX_FILES else 0.5),
                    (self.op_move_dir, 1)]
            if ndirs < self.MAX_DIRS and nfiles < self.MAX_FILES:
                ops.append((self.op_copy_dir, 0.7))
        if time.monotonic() - self.last_big > (10 if self.args.short else 60):
            ops.append((self.op_get_big, 1))
        return self.rng.choices([f for f, _ in ops], [w for _, w in ops])[0]

    def run(self):
        self.static_paths = sorted(p for p in self.static if p != PROBE)
        try:
            for top in self.tops:
                self.call("MKCOL", top, (201,))
                self.dirs.add(top)
        except OpAbort:
            self.resync()
        period = 1.0 / self.args.rate
        next_at = time.monotonic()
        limit = int(self.args.rate * self.args.seconds * 1.2) + 10
        while self.ops < limit and not self.stop.is_set() and time.monotonic() < self.stop_at:
            op = self.choose()
            self.ops += 1
            try:
                op()
            except OpAbort:
                self.resync()
            except Exception as e:  # a fault of this script: shown, and the run fails
                self.script_errors.append("%s: %s %s" % (op.__name__, type(e).__name__, e))
                self.resync()
                if len(self.script_errors) > 20:
                    break
            next_at += period
            self.stop.wait(max(0.0, next_at - time.monotonic()))
        if self.conn is not None:
            self.conn.close()

    def check_disk(self):
        """Mismatches between the folders on disk and the model."""
        found = {}
        for top in self.tops:
            base = disk_path(self.share, top)
            for dirpath, dirnames, filenames in os.walk(base):
                rel = os.path.relpath(dirpath, base)
                url = top if rel == "." else top + "/" + rel
                found[url] = None
                for name in filenames:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        found[url + "/" + name] = f.read()
        want = {d: None for d in self.dirs}
        want.update({p: data for p, (data, _) in self.files.items()})
        bad = []
        for p in sorted(set(want) | set(found)):
            if p not in found:
                bad.append("%s: missing on disk" % p)
            elif p not in want:
                bad.append("%s: on disk, never written (or removed)" % p)
            elif found[p] != want[p]:
                bad.append("%s: holds %s, last written %s" % (
                    p, "a folder" if found[p] is None else "%d bytes" % len(found[p]),
                    "a folder" if want[p] is None else "%d bytes" % len(want[p])))
        return bad, len(self.files)


# ------------------------------------------------------------------- the run

def check_static(share, static, big_digest):
    bad = []
    for url, data in static.items():
        try:
            with open(disk_path(share, url), "rb") as f:
                if f.read() != data:
                    bad.append("%s: changed" % url)
        except OSError as e:
            bad.append("%s: %s" % (url, e))
    digest = hashlib.sha256()
    with open(os.path.join(share, "web", "big.bin"), "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    if digest.hexdigest() != big_digest:
        bad.append("%s: changed" % BIG)
    return bad


def log_faults(share):
    """Lines of the server's standard error that tell of a handler or
    transport failure."""
    out = []
    try:
        with open(os.path.join(share, "stderr.log"), "rb") as f:
            for line in f:
                if b"http: panic" in line or b"connection failed" in line:
                    out.append(line.decode("utf-8", "replace").rstrip())
    except OSError:
        pass
    return out


def stalled_answers(share):
    """How many answers the server gave up on because the client took
    nothing for too long (its log line for the progress deadline)."""
    try:
        with open(os.path.join(share, "stderr.log"), "rb") as f:
            return sum(1 for line in f if b"took no byte of the answer" in line)
    except OSError:
        return 0


def soak(args, tmp):
    share = os.path.join(tmp, "share")
    os.makedirs(share)
    rng = random.Random(args.seed)
    t0 = time.monotonic()
    static, big_digest = make_dataset(share, rng)
    log("dataset made in %.1f s: %d files and a %d MiB file" % (
        time.monotonic() - t0, len(static), BIG_SIZE >> 20))

    attackers = 0 if args.no_attacks else max(args.flood, args.drip, args.huge)
    need = args.idle + args.slow + args.stuck + args.workers * 2 + 200 + attackers
    limit = raise_nofile()
    if limit < need:
        log("the open-file limit is %d; %d connections need %d" % (limit, args.idle, need))
        return 2
    server = Server(os.path.abspath(args.binary), share)
    if not server.start():
        log("the server did not start; logs in %s" % share)
        args.keep = True
        return 2
    log("tolmfsd %d ready on port %d" % (server.proc.pid, server.port))
    try:
        return measure(args, share, server, static, big_digest)
    finally:
        server.stop()


def measure(args, share, server, static, big_digest):
    tally = Tally()
    # Connections go to the loops in turn, one loop per usable core.
    server.warm(4 * len(os.sched_getaffinity(server.proc.pid)))
    time.sleep(0.5)
    fds_before, rss_start = server.fds(), server.rss_kib()
    kinds_before = server.fd_kinds()
    t0 = time.monotonic()
    stop_at = t0 + args.seconds
    sampler = RssSampler(server, args.sample, t0)
    sampler.start()
    want = static[PROBE]

    slow = SlowClients(server.port, args.slow, want, tally, stop_at)
    slow.start()
    held, idle_failed = open_idle(server.port, args.idle, want, tally)
    log("%d idle connections open (%d failed) in %.1f s" % (
        len(held), idle_failed, time.monotonic() - t0))
    keeper = IdleKeeper(held, want, tally, args.refresh)
    keeper.start()
    attacks = Attacks(server, args, share, t0 + args.settle)
    if not args.no_attacks:
        attacks.start()
    stuck = open_stuck(server.port, args.stuck, tally)
    workers = [Worker(n, server.port, share, static, big_digest, tally, args, stop_at)
               for n in range(args.workers)]
    for w in workers:
        w.start()

    died = None
    next_note = t0 + 60
    while time.monotonic() < stop_at:
        time.sleep(min(1.0, max(0.0, stop_at - time.monotonic())))
        if not server.alive():
            died = server.proc.returncode
            log("the server exited with status %s" % died)
            break
        if time.monotonic() >= next_note:
            next_note += 60
            log("%.0f s: %d requests, %d unexpected, RSS %d KiB" % (
                time.monotonic() - t0, sum(tally.by_method.values()),
                tally.unexpected_count, server.rss_kib()))
    if attacks.is_alive():
        log("waiting for the attacks to end")
        attacks.join(600)
    for w in workers:
        w.stop.set()
    slow.stop.set()
    keeper.stop.set()
    attacks.stop.set()
    for w in workers:
        w.join(120)
    slow.join(10)
    keeper.join(60)
    if not args.no_attacks:
        attacks.join(60)
    load_secs = time.monotonic() - t0
    rss_end = server.rss_kib()
    sampler.stop.set()
    sampler.join(10)

    idle_closed, sample, sample_good = (check_idle(held, 500, want, tally, random.Random(args.seed)) if server.alive()
                                        else (len(held), 0, 0))
    slow_unfinished = slow.unfinished()
    slow.close()
    for s in stuck + held:
        s.close()
    # Every client is gone: the server's descriptors must come back.
    deadline = time.monotonic() + 30
    while server.alive() and time.monotonic() < deadline and server.fds() > fds_before + args.fd_slack:
        time.sleep(0.5)
    fds_after = server.fds()
    kinds_after = server.fd_kinds()
    rss_closed = server.rss_kib()
    alive = server.alive() and server.wait_ready(5)
    if died is None and not server.alive():
        died = server.proc.returncode

    mismatches, files = [], 0
    for w in workers:
        bad, n = w.check_disk()
        mismatches += bad
        files += n
    mismatches += check_static(share, static, big_digest)
    faults = log_faults(share)
    script_errors = [e for w in workers for e in w.script_errors]

    rss = [kib for _, kib in sampler.samples] + [rss_end]
    rss_settled = attacks.settled_rss or sampler.at(args.settle)
    rss_max = max(rss)
    stuck_workers = [w.n for w in workers if w.is_alive()]

    # The summary.
    mib = lambda kib: "%.1f MiB" % (kib / 1024)
    print("soak of %s: %.1f min of load, %d workers at %.0f operations/s each, "
          "%d idle, %d slow, %d never-reading clients"
          % (os.path.relpath(args.binary, ROOT), load_secs / 60, args.workers, args.rate,
             args.idle, args.slow, args.stuck))
    print("requests by method: " + ", ".join(
        "%s %d" % kv for kv in sorted(tally.by_method.items(), key=lambda kv: -kv[1]))
        + " (total %d)" % sum(tally.by_method.values()))
    print("worker operations: %d" % sum(w.ops for w in workers))
    print("unexpected answers: %d" % tally.unexpected_count)
    for line in tally.unexpected:
        print("  " + line)
    print("content check: %d files of the workers and %d of the dataset, %d mismatches"
          % (files, len(static) + 1, len(mismatches)))
    for line in mismatches[:20]:
        print("  " + line)
    print("idle connections: %d held (%d failed to open); %d closed by the end; "
          "GET on %d of them: %d answered 200" % (len(held), idle_failed, idle_closed,
                                                 sample, sample_good))
    print("slow clients: %d headers completed and answered, %d cut off by the server, "
          "%d unfinished at the end, %d reconnections failed"
          % (slow.completed, slow.cut_off, slow_unfinished, slow.reconnect_failed))
    print("never-reading clients: %d held to the end; answers the server gave up on for "
          "taking no byte: %d" % (len(stuck), stalled_answers(share)))
    print("idle connections kept alive: %d GETs on them, %d lost" % (keeper.asked, keeper.lost))
    if attacks.rows:
        print("attacks (the mixed load running meanwhile):")
        print("| phase | clients | what the server did | RSS before, peak, after | "
              "descriptors before, peak, after | phase took |")
        print("|---|---|---|---|---|---|")
        for r in attacks.rows:
            print("| %s | %d | %s | %s, %s, %s | %d, %d, %d | %.0f s |" % (
                r["phase"], r["clients"], r["did"], mib(r["rss0"]), mib(r["rss_peak"]),
                mib(r["rss1"]), r["fds0"], r["fds_peak"], r["fds1"], r["secs"]))
    for line in attacks.problems:
        print("attack problem: " + line)
    print("RSS: start %s, settled %s (%s), max %s, end %s (clients still open), "
          "%s after they closed" % (mib(rss_start), mib(rss_settled),
                                    "after the attacks' first rounds" if attacks.settled_rss
                                    else "at %.0f s" % args.settle, mib(rss_max),
                                    mib(rss_end), mib(rss_closed)))
    print("descriptors: %d before the load, %d after every client closed" % (fds_before, fds_after))
    for what in sorted(set(kinds_before) | set(kinds_after)) if fds_after >= 0 else []:
        if kinds_after.get(what, 0) != kinds_before.get(what, 0):
            print("  %s: %d before, %d after" % (what, kinds_before.get(what, 0),
                                                 kinds_after.get(what, 0)))
    print("server: %s" % ("alive" if alive else "exited with status %s" % died
                          if died is not None else "alive but not answering"))
    if faults:
        print("server log: %d failure lines" % len(faults))
        for line in faults[:10]:
            print("  " + line)
    for line in script_errors[:20]:
        print("soak script error: " + line)

    failed = []
    if tally.unexpected_count:
        failed.append("unexpected answers")
    if mismatches:
        failed.append("content")
    if idle_failed or idle_closed or sample_good != sample:
        failed.append("idle connections")
    if rss_end - rss_settled > args.rss_slack * 1024:
        failed.append("RSS grew %s after settling" % mib(rss_end - rss_settled))
    if fds_after > fds_before + args.fd_slack or fds_after < 0:
        failed.append("descriptors")
    if not alive:
        failed.append("server not alive")
    if faults:
        failed.append("failures in the server log")
    if attacks.problems:
        failed.append("attacks")
    if not args.no_attacks and len(attacks.rows) < 3:
        failed.append("attacks did not all run")
    if script_errors or stuck_workers:
        failed.append("soak script errors" + (" (workers %s did not stop)" % stuck_workers
                                              if stuck_workers else ""))
    print("result: " + ("PASS" if not failed else "FAIL: " + ", ".join(failed)))
    return 1 if failed else 0


def main():
    args = parse(sys.argv[1:])
    if not os.access(args.binary, os.X_OK):
        log("no tolmfsd executable at %s (cmake --build build/test --target tolmfsd)"
            % args.binary)
        return 2

    def stop_signal(signum, frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, stop_signal)

    tmp = tempfile.mkdtemp(prefix="tolmfsd-soak-")
    try:
        return soak(args, tmp)
    finally:
        if args.keep:
            log("temporary folder kept: %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
