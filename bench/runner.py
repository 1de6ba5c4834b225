#!/usr/bin/env python3
"""Runs the workloads against tolmfsd and the peer servers and writes the table.

Started by bench/run, which builds tolmfsd first. Everything lives in one
temporary folder that is removed at the end; every server started is stopped
whatever happens (normal end, error, SIGINT, SIGTERM, SIGHUP).
"""

import argparse
import os
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The source tree stays clean of byte-code caches.
sys.dont_write_bytecode = True

import dataset  # noqa: E402
import procstat  # noqa: E402
import report  # noqa: E402
import servers  # noqa: E402
import workloads  # noqa: E402
import write_workloads  # noqa: E402

ROOT = os.path.dirname(HERE)
PEERS = ["nginx", "apache", "lighttpd"]
# In the order they run; --workloads picks some.
WORKLOADS = ["w1", "w3", "w2", "w2q", "w1off", "w3off", "w2off", "w11", "w4", "w7", "w7redis",
             "w1auth", "w7auth",
             "w1tls", "w2tls", "w1tlsoff", "w2tlsoff", "w5", "w6", "w8", "w10", "w9", "w7held"]


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__.splitlines()[0])
    p.add_argument("--short", action="store_true",
                   help="about a second per workload, tolmfsd alone, small dataset; "
                        "exits non-zero on any error")
    p.add_argument("--binary", help="the tolmfsd executable to run")
    p.add_argument("--peers", help="comma-separated peers (default: all in a full run, "
                                   "none with --short)")
    p.add_argument("--no-tolmfsd", action="store_true", help="measure the peers only")
    p.add_argument("--rounds", type=int, help="rounds of the rate workloads (default 2)")
    p.add_argument("--duration", type=float, help="seconds of each measured wrk run (whole seconds)")
    p.add_argument("--warmup", type=float, help="seconds of the wrk warm-up run")
    p.add_argument("--idle", type=int, help="idle connections of W9")
    p.add_argument("--held", type=int,
                   help="locks held by the second extra tolmfsd in the held-locks comparison "
                        "(default 100000, 2000 with --short)")
    p.add_argument("--workloads",
                   help="comma-separated workloads to run (default all: %s)" % ",".join(WORKLOADS))
    p.add_argument("--port", type=int, default=0,
                   help="first of the consecutive ports to use (default: free ports "
                        "chosen by the system)")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary folder (dataset, configurations, logs)")
    p.add_argument("--out", help="markdown file to write (default docs/benchmarks.md "
                                 "in a full run, none with --short)")
    a = p.parse_args(argv)
    short = a.short
    a.rounds = a.rounds or (1 if short else 2)
    a.duration = a.duration or (1.0 if short else 5.0)
    a.warmup = a.warmup if a.warmup is not None else (1.0 if short else 2.0)
    a.idle = a.idle or (500 if short else 10000)
    a.held = a.held or (2000 if short else 100000)
    a.workloads = [x.strip().lower() for x in (a.workloads or ",".join(WORKLOADS)).split(",")
                   if x.strip()]
    for x in a.workloads:
        if x not in WORKLOADS:
            p.error("unknown workload %r (known: %s)" % (x, ", ".join(WORKLOADS)))
    if a.peers is None:
        a.peers = "" if short else ",".join(PEERS)
    a.peers = [x for x in a.peers.split(",") if x]
    for x in a.peers:
        if x not in PEERS:
            p.error("unknown peer %r (known: %s)" % (x, ", ".join(PEERS)))
    if a.out is None and not short:
        a.out = os.path.join(ROOT, "docs", "benchmarks.md")
    return a


class Context:
    """What every workload needs: cores, dataset, run settings, the record
    of commands for the report."""

    def __init__(self, args, argv):
        cpus = sorted(os.sched_getaffinity(0))
        half = max(1, len(cpus) // 2)
        server, load = cpus[:half], cpus[half:] or cpus[:half]
        self.server_cpus = ",".join(map(str, server))
        self.load_cpus = ",".join(map(str, load))
        self.server_cores, self.load_cores = len(server), len(load)
        self.load_set = set(load)
        self.rounds, self.duration, self.warmup = args.rounds, args.duration, args.warmup
        self.idle_count = args.idle
        self.argv = [a.replace(ROOT + "/", "") for a in argv]
        self.short = args.short
        self.commands = set()
        self.nofile = raise_nofile()
        self.server_names = []
        self.rss_base = {}
        self.workloads = set(args.workloads)
        self.held = args.held
        self.held_rounds = args.rounds if args.short else max(4, args.rounds)
        self.fresh = 0        # names of fresh folders and files for PUT
        self.lock_runs = {}   # lock.lua runs so far, per server
        self.spawn = None     # starts an extra tolmfsd: spawn(name) -> server
        self.tls = {}         # server name -> its HTTPS instance, or why it has none
        self.tls_trace_off = None  # tolmfsd's HTTPS instance with the trace off, or why none
        self.limit_http = None  # bench/limits.c answering from memory (W1's limit), or why none
        self.limit_send = None  # bench/limits.c sending the big file (W5's limit), or why none
        self.auth = {}        # server name -> its instance with users, or why it has none
        self.quiet = None     # the tolmfsd whose trace is discarded (w2q), or why there is none
        self.trace_off = None  # the tolmfsd whose configuration turns the trace off, or why none
        self.redis = None       # the redis-server of w7redis
        self.redis_twin = None  # the tolmfsd whose locks are kept there, or why there is none

    def note_command(self, cmd, server, env=""):
        """Records a load command for the report, as it can be typed from the
        repository root (the port of the server as $PORT)."""
        text = shlex.join(cmd).replace(ROOT + "/", "").replace(":%d/" % server.port, ":$PORT/")
        text = text.replace(" %d " % server.port, " $PORT ")
        self.commands.add("taskset -c %s %s%s" % (self.load_cpus, env, text))


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def free_ports():
    """Free ports below the ephemeral range, so that no client connection of
    the run can hold one; the start varies with the process id so that
    parallel runs rarely probe the same ports."""
    low, _ = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    start = 20000 + os.getpid() % 5000
    for port in list(range(start, low)) + list(range(1024, start)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        yield port


# Bytes each run folder's log files held when they were emptied.
EMPTIED = {}


def log_files(folder):
    return [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".log")]


def held_bytes(path):
    """The bytes a file holds on the disk: a hole left by emptying it is none."""
    return os.stat(path).st_blocks * 512


def log_bytes(folder):
    """Bytes a server wrote to its log files (and standard streams)."""
    return EMPTIED.get(folder, 0) + sum(held_bytes(p) for p in log_files(folder))


def empty_logs(server, limit=256 << 20):
    """Empties the run's log files once one holds more than limit bytes.

    Nothing reads them during the run, and W2's trace alone is tens of
    gigabytes in a full run: kept, it fills the disk before the run ends. A
    process writing at its own offset leaves a hole there, which takes no
    room; the bytes are counted for log_bytes all the same.
    """
    folder = getattr(server, "run", None)
    if not folder or not os.path.isdir(folder):
        return
    # Every instance of the run (the TLS, users and trace-off ones too) has
    # its folder beside this one.
    top = os.path.dirname(folder)
    for name in os.listdir(top):
        sub = os.path.join(top, name)
        if not os.path.isdir(sub):
            continue
        for p in log_files(sub):
            try:
                size = held_bytes(p)
                if size > limit:
                    os.truncate(p, 0)
                    EMPTIED[sub] = EMPTIED.get(sub, 0) + size
            except OSError:
                pass


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run_all(ctx, started, results):
    """Every workload; rate and deep ones in rounds, the server order turned
    by one each round so no server always goes first."""

    def order(r):
        return started[r % len(started):] + started[:r % len(started)]

    def measure(name, fn, server):
        try:
            res = fn(ctx, server)
        except Exception as e:  # one failed measure must not stop the run
            res = {"errors": 1, "note": "failed: %s" % e}
            traceback.print_exc()
        results.setdefault(name, {}).setdefault(server.name, []).append(res)
        empty_logs(server)
        log("%s %s: %s" % (name, server.name,
                           {k: (round(v, 3) if isinstance(v, float) else v)
                            for k, v in res.items()}))

    # A workload and its variant with users run in the same rounds, one
    # right after the other on each server (which goes first turns each
    # round), so that their ratio is not made of two different moments of a
    # machine that others share.
    groups = ([("w1", workloads.w1), ("w1auth", workloads.w1auth)], [("w3", workloads.w3)],
              [("w2", workloads.w2)], [("w2q", workloads.w2q)], [("w1off", workloads.w1off)],
              [("w3off", workloads.w3off)], [("w2off", workloads.w2off)],
              [("w11", workloads.w11)], [("w4", write_workloads.w4)],
              [("w7", write_workloads.w7), ("w7auth", write_workloads.w7auth)],
              [("w1tls", workloads.w1tls)], [("w2tls", workloads.w2tls)],
              [("w1tlsoff", workloads.w1tlsoff)], [("w2tlsoff", workloads.w2tlsoff)])

    def measure_limit(name, fn, limit):
        if isinstance(limit, servers.Server):
            measure(name, fn, limit)
        elif limit is not None:
            results.setdefault(name, {}).setdefault("limit", []).append(
                {"errors": 1, "note": str(limit)})

    # W1's limit is measured in the rounds of the first of W1 and W1 trace
    # off that runs, as one more server.
    limit_in = next((w for w in ("w1", "w1off") if w in ctx.workloads), None)
    for group in groups:
        group = [(name, fn) for name, fn in group if name in ctx.workloads]
        if not group:
            continue
        for r in range(ctx.rounds):
            for s in order(r):
                for name, fn in (group if r % 2 == 0 else group[::-1]):
                    measure(name, fn, s)
            if any(name == limit_in for name, _ in group):
                measure_limit(limit_in, workloads.w1, ctx.limit_http)
        if any(name == "w7" for name, _ in group) and "w7redis" in ctx.workloads \
                and "tolmfsd" in ctx.server_names:
            w7_redis(ctx, results, measure, order)
    def warm(fn, *args):
        try:
            fn(*args)
        except Exception:  # the measure after it reports the failure
            traceback.print_exc()

    def warm_deep(s, path):
        ctx.rss_base[(s.name, path)] = procstat.rss_kib(procstat.tree(s.pid))
        workloads.deep(ctx, s, path, 0)

    for name, fn in (("w5", workloads.w5), ("w6", write_workloads.w6)):
        if name not in ctx.workloads:
            continue
        limit = ctx.limit_send if name == "w5" else None
        for s in started:  # warm the page cache (and the server)
            warm(fn, ctx, s)
        if isinstance(limit, servers.Server):
            warm(fn, ctx, limit)
        for r in range(write_workloads.W6_ROUNDS if name == "w6" else 3):
            for s in order(r):
                measure(name, fn, s)
            measure_limit(name, fn, limit)
    if "w8" in ctx.workloads:
        for s in started:
            warm(warm_deep, s, "tree/")
        for r in range(ctx.rounds):
            for s in order(r):
                measure("w8", workloads.w8, s)
    if "w10" in ctx.workloads:
        for s in started:
            warm(warm_deep, s, "tree100k/")
            measure("w10", workloads.w10, s)
    if "w9" in ctx.workloads:
        for s in started:
            measure("w9", workloads.w9, s)
    if "w7held" in ctx.workloads and "tolmfsd" in ctx.server_names:
        try:
            held_locks(ctx, results)
        except Exception as e:
            results.setdefault("w7held", {}).setdefault("tolmfsd", []).append(
                {"errors": 1, "note": "failed: %s" % e})
            traceback.print_exc()


def w7_redis(ctx, results, measure, order):
    """W7 with tolmfsd's locks in Redis, in the rounds of W7 itself. The
    peers' cells are their W7 figures, so that the ratio compares the same
    measures; a last line divides by tolmfsd's W7 with its locks in memory."""
    tolmfsd = next(s for s in order(0) if s.name == "tolmfsd")
    for _ in range(ctx.rounds):
        measure("w7redis", write_workloads.w7redis, tolmfsd)
    for name, runs in results.get("w7", {}).items():
        if name != "tolmfsd":
            results.setdefault("w7redis", {})[name] = runs
    memory = [r["cps"] for r in results.get("w7", {}).get("tolmfsd", []) if r.get("cps")]
    if memory:
        base = sorted(memory)[len(memory) // 2]
        for r in results["w7redis"]["tolmfsd"]:
            if r.get("cps"):
                r["memory_ratio"] = r["cps"] / base


def held_locks(ctx, results):
    """W7 on two extra tolmfsd processes, one holding 10 locks and one holding
    ctx.held, measured in interleaved rounds while the other servers idle.
    Fresh processes, so that no lock of the earlier workloads is among those
    held; each holds its locks on new paths of a folder of its own. At least
    four rounds in a full run: a ratio of two rates moves more from round to
    round than either rate."""
    few, many = 10, ctx.held
    rounds = ctx.held_rounds
    runs = []
    for count in (few, many):
        s = ctx.spawn("tolmfsd-%dheld" % count)
        folder = write_workloads.make_hold_folder(ctx, "held%d" % count)
        secs, missing, note = write_workloads.hold(ctx, s, folder, count)
        log("%s holds %d locks, taken in %.1f s%s" % (s.name, count - missing, secs,
                                                       ("; " + note) if note else ""))
        runs.append({"server": s, "folder": folder, "fill_secs": secs, "errors": missing,
                     "note": note})
    # Each LOCK there made an empty file: their metadata is written back
    # now rather than during the first measurement.
    write_workloads.settle()
    for r in range(rounds):
        got = {}
        for k in ((0, 1) if r % 2 == 0 else (1, 0)):
            try:
                got[k] = write_workloads.w7(ctx, runs[k]["server"], rounds)
            except Exception as e:
                got[k] = {"errors": 1, "note": "failed: %s" % e}
                traceback.print_exc()
        res = {"cps_few": got[0].get("cps"), "cps_many": got[1].get("cps"),
               "fill_secs": runs[1]["fill_secs"],
               "errors": got[0]["errors"] + got[1]["errors"],
               "note": "; ".join("%s: %s" % (runs[k]["server"].name, got[k]["note"])
                                 for k in (0, 1) if got[k].get("note"))}
        if res["cps_few"] and res["cps_many"]:
            res["ratio"] = res["cps_many"] / res["cps_few"]
        results.setdefault("w7held", {}).setdefault("tolmfsd", []).append(res)
        log("w7held round %d: %s" % (r, {k: (round(v, 3) if isinstance(v, float) else v)
                                         for k, v in res.items()}))
    # What taking the locks got wrong, and whether they are still there.
    last = results["w7held"]["tolmfsd"][-1]
    for run in runs:
        s = run["server"]
        notes = [run["note"]] if run["note"] else []
        errors = run["errors"]
        if s.proc.poll() is not None:
            notes.append("exited with status %d" % s.proc.returncode)
            errors += 1
        else:
            gone = write_workloads.still_held(s, run["folder"])
            if gone:
                notes.append(gone)
                errors += 1
        if notes:
            write_workloads.add_error(last, errors, "%s: %s" % (s.name, ", ".join(notes)))


def start_tls(ctx, started, helpers, ports, tmp, args):
    """A second instance of each server, serving HTTPS on a port of its own
    with one self-signed pair. A peer that cannot do TLS here gets the
    reason instead (shown as n/a); tolmfsd failing to start is an error."""
    try:
        pair = servers.make_cert(os.path.join(tmp, "tls"))
    except (OSError, subprocess.SubprocessError, servers.StartError) as e:
        for s in started:
            ctx.tls[s.name] = "no certificate: %s" % e
        return
    for s in started:
        if s.name != "tolmfsd":
            why = servers.tls_missing(s.name)
            if why:
                ctx.tls[s.name] = why
                log("%s over TLS left out: %s" % (s.name, why))
                continue
        run = os.path.join(tmp, s.name + "-tls")
        if s.name == "tolmfsd" and ctx.workloads & {"w1tlsoff", "w2tlsoff"}:
            off = servers.Tolmfsd(os.path.abspath(args.binary), next(ports), run + "-trace-off",
                                  ctx.server_cpus, name="tolmfsd-tls-trace-off", tls=pair,
                                  trace_off=True)
            helpers.append(off)
            try:
                off.start(ctx)
                ctx.tls_trace_off = off
                log("%s ready on port %d" % (off.name, off.port))
            except servers.StartError as e:
                log(str(e))
                ctx.tls_trace_off = e
        if s.name == "tolmfsd":
            twin = servers.Tolmfsd(os.path.abspath(args.binary), next(ports), run,
                                   ctx.server_cpus, name="tolmfsd-tls", tls=pair)
        else:
            twin = servers.PEER_CLASSES[s.name](next(ports), run, ctx.server_cpus, tls=pair)
            twin.name = s.name + "-tls"
        helpers.append(twin)
        try:
            twin.start(ctx)
            ctx.tls[s.name] = twin
            log("%s over TLS ready on port %d" % (s.name, twin.port))
        except servers.StartError as e:
            log(str(e))
            # Not n/a for tolmfsd: its measures count this as an error.
            ctx.tls[s.name] = e if s.name == "tolmfsd" else "HTTPS instance did not start"


def start_users(ctx, started, helpers, ports, tmp, args):
    """A third instance of each server, asking for a password (HTTP Basic)
    against one bcrypt password file on a port of its own; otherwise as the
    plain instance. tolmfsd's comes from a configuration file that shares the
    dataset as test for that user alone."""
    try:
        users = servers.Users(os.path.join(tmp, "users"))
    except (OSError, subprocess.SubprocessError, servers.StartError) as e:
        for s in started:
            ctx.auth[s.name] = "no password file: %s" % e
        return
    for s in started:
        run = os.path.join(tmp, s.name + "-auth")
        if s.name == "tolmfsd":
            twin = servers.Tolmfsd(os.path.abspath(args.binary), next(ports), run,
                                   ctx.server_cpus, name="tolmfsd-auth", users=users)
        else:
            twin = servers.PEER_CLASSES[s.name](next(ports), run, ctx.server_cpus, users=users)
            twin.name = s.name + "-auth"
        helpers.append(twin)
        try:
            twin.start(ctx)
            ctx.auth[s.name] = twin
            log("%s with users ready on port %d" % (s.name, twin.port))
        except servers.StartError as e:
            log(str(e))
            ctx.auth[s.name] = e if s.name == "tolmfsd" else "instance with users did not start"


def start_limits(ctx, helpers, ports, tmp):
    """bench/limits.c for the machine's limits of W1 and W5, on the server
    cores; when it cannot run, the reason takes its place."""
    want_http = bool(ctx.workloads & {"w1", "w1off"})
    want_send = "w5" in ctx.workloads
    if not (want_http or want_send):
        return
    try:
        binary = servers.build_limits(tmp)
    except (OSError, subprocess.SubprocessError, servers.StartError) as e:
        ctx.limit_http = ctx.limit_send = "bench/limits.c: %s" % e
        log(str(ctx.limit_http))
        return
    made = []
    if want_http:
        made.append(("limit_http", servers.Limits(binary, next(ports),
                                                  os.path.join(tmp, "limit"), ctx.server_cpus)))
    if want_send:
        made.append(("limit_send", servers.LimitSender(
            binary, os.path.join(ctx.web, "big.bin"), next(ports),
            os.path.join(tmp, "limit-send"), ctx.server_cpus)))
    for attr, s in made:
        helpers.append(s)
        try:
            s.start(ctx)
            setattr(ctx, attr, s)
            log("%s ready on port %d" % (s.name, s.port))
        except servers.StartError as e:
            log(str(e))
            setattr(ctx, attr, str(e))


def main():
    argv = sys.argv[1:]
    args = parse(argv)
    ctx = Context(args, argv)
    # The runner and everything it starts for load stay off the server cores.
    os.sched_setaffinity(0, ctx.load_set)

    def stop_signal(signum, frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, stop_signal)

    # The peers' workers run as other users and must read the dataset.
    os.umask(0o022)
    tmp = tempfile.mkdtemp(prefix="tolmfsd-bench-")
    started, helpers, status = [], [], 0
    try:
        # The Apache children run as www-data and must reach the dataset.
        os.chmod(tmp, 0o755)
        ctx.share = os.path.join(tmp, "share")
        ctx.web = os.path.join(ctx.share, "web")
        t0 = time.monotonic()
        ctx.info = dataset.make(ctx.web, args.short)
        os.makedirs(os.path.join(ctx.share, "mod"))
        write_workloads.make_put_root(ctx)
        log("dataset made in %.1f s: %s" % (time.monotonic() - t0, ctx.info))

        wanted, versions = [], {}
        ports = iter(range(args.port, args.port + 20)) if args.port else free_ports()
        port = next(ports)
        if not args.no_tolmfsd:
            if not args.binary or not os.access(args.binary, os.X_OK):
                log("no tolmfsd executable (%s)" % args.binary)
                return 2
            wanted.append(servers.Tolmfsd(os.path.abspath(args.binary), port,
                                          os.path.join(tmp, "tolmfsd"), ctx.server_cpus))
        for name in args.peers:
            port = next(ports)
            if not shutil.which(servers.PEER_BINARIES[name]):
                log("%s is not installed (scripts/install-deps --bench); left out" % name)
                continue
            wanted.append(servers.PEER_CLASSES[name](port, os.path.join(tmp, name),
                                                     ctx.server_cpus))
        for s in wanted:
            try:
                s.start(ctx)
                started.append(s)
                s.cpu_at_start = procstat.cpu_seconds(s.pid)
                log("%s ready on port %d" % (s.name, s.port))
            except servers.StartError as e:
                log(str(e))
                if s.name == "tolmfsd" and args.short:
                    return 1
        if not started:
            log("no server started")
            return 1
        ctx.server_names = [s.name for s in started]
        if ctx.workloads & {"w1tls", "w2tls", "w1tlsoff", "w2tlsoff"}:
            start_tls(ctx, started, helpers, ports, tmp, args)
        if ctx.workloads & {"w1auth", "w7auth"}:
            start_users(ctx, started, helpers, ports, tmp, args)
        def spawn(name, **options):
            s = servers.Tolmfsd(os.path.abspath(args.binary), next(ports),
                                os.path.join(tmp, name), ctx.server_cpus, name=name, **options)
            helpers.append(s)
            s.start(ctx)
            log("%s ready on port %d" % (s.name, s.port))
            return s
        ctx.spawn = spawn
        if "w2q" in ctx.workloads and any(s.name == "tolmfsd" for s in started):
            try:
                ctx.quiet = spawn("tolmfsd-quiet", discard_trace=True)
            except servers.StartError as e:
                log(str(e))
                ctx.quiet = e
        if "w7redis" in ctx.workloads and any(s.name == "tolmfsd" for s in started):
            if not shutil.which("redis-server"):
                ctx.redis_twin = "redis-server is not installed (scripts/install-deps)"
            else:
                try:
                    ctx.redis = servers.Redis(next(ports), os.path.join(tmp, "redis"),
                                              ctx.server_cpus)
                    helpers.append(ctx.redis)
                    ctx.redis.start()
                    log("redis-server ready on port %d" % ctx.redis.port)
                    ctx.redis_twin = spawn("tolmfsd-redis", locks=ctx.redis.url)
                except servers.StartError as e:
                    log(str(e))
                    ctx.redis_twin = e
        if ctx.workloads & {"w1off", "w3off", "w2off", "w11"} and any(s.name == "tolmfsd" for s in started):
            try:
                ctx.trace_off = spawn("tolmfsd-trace-off", trace_off=True)
            except servers.StartError as e:
                log(str(e))
                ctx.trace_off = e
        start_limits(ctx, helpers, ports, tmp)
        versions = {s.name: servers.version(s.name, args.binary) for s in started}
        results = {}
        run_all(ctx, started, results)
        exited = {s.name: s.proc.returncode for s in started if s.proc.poll() is not None}
        exited.update({s.name: s.proc.returncode
                       for s in list(ctx.tls.values()) + list(ctx.auth.values())
                       if isinstance(s, servers.Server) and s.proc.poll() is not None})
        extra = {s.name: {"cpu": procstat.cpu_seconds(s.pid) - s.cpu_at_start,
                          "hwm_mib": procstat.hwm_kib(s.pid) / 1024,
                          "logs_mib": log_bytes(s.run) / (1 << 20)}
                 for s in started if s.name not in exited}
        text, notes = report.table(ctx, results, extra)
        notes += ["- %s exited during the run with status %d" % kv for kv in exited.items()]
        print(text)
        for n in notes:
            print(n)
        if args.out:
            with open(args.out, "w") as f:
                f.write(report.document(ctx, text, notes, versions))
            log("written to %s" % args.out)
        if args.short:
            bad = sum(r.get("errors", 0) for w in results.values()
                      for r in w.get("tolmfsd", []))
            bad += sum(n.startswith("tolmfsd") for n in exited)
            if bad:
                log("%d errors seen" % bad)
                status = 1
    finally:
        for s in started + helpers:
            s.stop()
        if args.keep:
            log("logs and configurations kept in %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
