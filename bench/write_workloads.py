"""The workloads that write and lock: W4 (many small PUTs), W6 (one large
PUT), W7 (LOCK and UNLOCK cycles) and the held-locks comparison, which runs
W7 against two extra tolmfsd processes, one holding a few locks and one
holding many. Each measure returns figures plus "errors" and "note", like
those of workloads.py.

Every write goes to a folder below the dataset's put/ that the runner or the
workload makes just before and removes afterwards, writable by all (the
peers' workers run as other users), so no measurement sees another's files
and the disk does not fill up over a run.
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import time

import procstat
from workloads import BASE, HERE, add_error, summary, url, with_users, wrk

PUT_CONNS = 64
# W6 moves most from round to round (each PUT takes a gigabyte of fresh
# page cache), so it gets more rounds than W5's three.
W6_ROUNDS = 5
LOCK_CONNS = 16
HOLD_PROCS = 4
HOLD_SUBDIRS = 100
LOCKINFO = (b'<?xml version="1.0" encoding="utf-8"?>'
            b'<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
            b'<D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>')


def put_root(ctx):
    return os.path.join(ctx.web, "put")


def make_put_root(ctx):
    """The folder that every PUT goes below; called once by the runner."""
    os.makedirs(os.path.join(put_root(ctx), "w6"))
    for d in (put_root(ctx), os.path.join(put_root(ctx), "w6")):
        os.chmod(d, 0o777)


def _fresh(ctx, server):
    """A new empty folder below put/: (its path below the dataset with a
    trailing slash, its local path)."""
    ctx.fresh += 1
    name = "%s-%d" % (server.name, ctx.fresh)
    folder = os.path.join(put_root(ctx), name)
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    return "put/%s/" % name, folder


def _stored(folder, size):
    """Files in folder that have exactly size bytes."""
    n = 0
    with os.scandir(folder) as entries:
        for e in entries:
            try:
                n += e.stat().st_size == size
            except OSError:
                pass
    return n


def _remove(*folders):
    # A PUT still in flight when wrk stopped may land while the folder goes.
    time.sleep(0.2)
    for f in folders:
        shutil.rmtree(f, ignore_errors=True)
    settle()


def settle():
    """Writes back what the file system still holds dirty (the metadata of
    files just made or removed), so that the journal's work does not fall
    into the next measurement."""
    os.sync()


def w4(ctx, server):
    """PUTs of 4 KiB under new names into a fresh folder: requests per second.
    A PUT answered 2xx whose file is not there whole counts as an error."""
    size = ctx.info["small"]
    env = {"BENCH_SIZE": str(size)}
    warm_path, warm_dir = _fresh(ctx, server)
    path, folder = _fresh(ctx, server)
    try:
        wrk(ctx, server, "put.lua", warm_path, PUT_CONNS, ctx.warmup, env=env,
            shown="put/$FRESH/")
        r = wrk(ctx, server, "put.lua", path, PUT_CONNS, ctx.duration, env=env,
                shown="put/$FRESH/")
        res = summary(ctx, r)
        answered = r["requests"] - r["non2xx"]
        stored = _stored(folder, size)
        res["stored"] = stored
        if stored < answered:
            add_error(res, answered - stored, "%d PUTs answered 2xx but %d files of %d bytes "
                                              "stored" % (answered, stored, size))
    finally:
        _remove(warm_dir, folder)
    return res


def w6(ctx, server):
    """One PUT of the big file over one connection under a new name, with the
    server's summed RSS sampled meanwhile: GB/s and peak RSS. The stored file
    must have every byte; it is removed at once, so its dirty pages are
    dropped rather than written back during a later measurement."""
    ctx.fresh += 1
    name = "big-%s-%d.bin" % (server.name, ctx.fresh)
    target = os.path.join(put_root(ctx), "w6", name)
    src = os.path.join(ctx.web, "big.bin")
    cmd = ["taskset", "-c", ctx.load_cpus, "curl", "-s", "-o", "/dev/null", "-T", src,
           "-w", "%{http_code} %{size_upload} %{time_total}", url(server, "put/w6/" + name)]
    shown = cmd[3:-1] + [url(server, "put/w6/$NEW.bin")]
    shown[shown.index(src)] = "FOLDER/big.bin"
    ctx.note_command(shown, server)
    # What the page cache still has to write back when the PUT starts (the
    # trace of earlier workloads, say), for the log of each round.
    dirty = procstat.dirty_mib()
    try:
        with procstat.RssSampler(server.pid) as rss:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        code, sent, secs = out.stdout.split()
        code, sent, secs = int(code), int(sent), float(secs)
        stored = os.path.getsize(target) if os.path.exists(target) else -1
    finally:
        if os.path.exists(target):
            os.remove(target)
        settle()
    big = ctx.info["big"]
    res = {"gbps": big / secs / 1e9 if secs else 0.0, "secs": secs,
           "rss_before_mib": rss.before / 1024, "rss_peak_mib": rss.peak / 1024,
           "rss_growth_mib": (rss.peak - rss.before) / 1024, "dirty_mib": dirty,
           "errors": 0, "note": ""}
    if not 200 <= code <= 299 or sent != big or out.returncode:
        add_error(res, 1, "status %d, %d of %d bytes sent, curl %d"
                  % (code, sent, big, out.returncode))
    elif stored != big:
        add_error(res, 1, "answered %d but %d of %d bytes stored" % (code, max(stored, 0), big))
    return res


def _lock_run(ctx, server, seconds, rounds):
    """One wrk run of lock.lua on the 1,000-file folder. Each run of a server
    (a warm-up and a measure in each of its rounds) takes its own range of
    the files: a run ends with up to one lock per connection still held (its
    UNLOCK never sent), which would refuse the next run's LOCK of that file
    until its timeout."""
    count = ctx.info["d1000"]
    slots = max(1, min(2 * rounds, count // LOCK_CONNS))
    slot = ctx.lock_runs.get(server.name, 0)
    ctx.lock_runs[server.name] = slot + 1
    span = count // slots
    env = {"BENCH_THREADS": str(LOCK_CONNS), "BENCH_WIDTH": str(len(str(count - 1))),
           "BENCH_FIRST": str(slot % slots * span), "BENCH_SPAN": str(span)}
    return wrk(ctx, server, "lock.lua", "d1000/", LOCK_CONNS, seconds, env=env,
               threads=LOCK_CONNS, shown_env={"BENCH_FIRST": "$FIRST"})


def w7(ctx, server, rounds=None):
    """LOCK then UNLOCK of distinct files, 16 connections: cycles per second.
    A LOCK answered 2xx without a Lock-Token header is a wrong answer.
    rounds: how many times this server is measured (default ctx.rounds)."""
    rounds = rounds or ctx.rounds
    _lock_run(ctx, server, ctx.warmup, rounds)
    r = _lock_run(ctx, server, ctx.duration, rounds)
    res = summary(ctx, r)
    res["cps"] = r["cycles"] / (r["duration_us"] / 1e6)
    if r["wrong"]:
        add_error(res, r["wrong"], "%d LOCKs answered 2xx without Lock-Token" % r["wrong"])
    return res


def w7auth(ctx, server):
    return with_users(w7)(ctx, server)


def w7redis(ctx, server):
    """W7 against a second tolmfsd whose configuration keeps its locks in a
    redis-server of the run's own (ctx.redis_twin, or why there is none),
    with the scripts run in Redis per cycle counted over the measured run:
    each is one request and its reply, so they are the round trips a cycle
    waits for.
    The peers keep their locks in memory or on disk; the runner shows their
    W7 beside it."""
    twin = ctx.redis_twin
    if isinstance(twin, str):
        return {"na": twin, "errors": 0, "note": ""}
    if isinstance(twin, Exception):
        return {"errors": 1, "note": str(twin)}
    if twin.proc.poll() is not None:
        return {"errors": 1, "note": "tolmfsd with its locks in Redis exited with status %d"
                % twin.proc.returncode}
    _lock_run(ctx, twin, ctx.warmup, ctx.rounds)
    before, usec_before = ctx.redis.scripts()
    r = _lock_run(ctx, twin, ctx.duration, ctx.rounds)
    after, usec_after = ctx.redis.scripts()
    scripts = after - before
    res = summary(ctx, r)
    res["cps"] = r["cycles"] / (r["duration_us"] / 1e6)
    if r["cycles"]:
        res["trips_per_cycle"] = scripts / r["cycles"]
        # A cycle is two lock operations, the LOCK's and the UNLOCK's.
        res["usec_per_op"] = (usec_after - usec_before) / (2 * r["cycles"])
    if scripts:
        res["usec_per_script"] = (usec_after - usec_before) / scripts
        res["ops_per_script"] = 2 * r["cycles"] / scripts
    if r["wrong"]:
        add_error(res, r["wrong"], "%d LOCKs answered 2xx without Lock-Token" % r["wrong"])
    return res


def hold(ctx, server, folder, count):
    """Takes count locks on new paths below folder (its URL path below the
    dataset, with HOLD_SUBDIRS subfolders d00, d01, ... made already) with
    hold.py processes on the load cores. Returns (seconds, errors, note)."""
    per = -(-count // HOLD_PROCS)
    procs = []
    t0 = time.monotonic()
    for k in range(HOLD_PROCS):
        n = min(per, count - k * per)
        if n <= 0:
            break
        cmd = ["taskset", "-c", ctx.load_cpus, sys.executable, os.path.join(HERE, "hold.py"),
               str(server.port), BASE + folder, str(n), "--first", str(k * per),
               "--conns", "16", "--subdirs", str(HOLD_SUBDIRS)]
        ctx.note_command(["python3"] + cmd[4:7] + ["$COUNT", "--first", "$FIRST"]
                         + cmd[-4:], server)
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
    totals = {"ok": 0, "bad": 0, "failed": 0, "last_bad": 0}
    for p in procs:
        out, _ = p.communicate(timeout=1800)
        for line in out.splitlines():
            if line.startswith("RESULT "):
                r = json.loads(line[7:])
                for k in ("ok", "bad", "failed"):
                    totals[k] += r[k]
                totals["last_bad"] = r["last_bad"] or totals["last_bad"]
    secs = time.monotonic() - t0
    missing = count - totals["ok"]
    note = ""
    if missing:
        note = "%d of %d locks not taken (%d non-2xx, last %d; %d without answer)" % (
            missing, count, totals["bad"], totals["last_bad"], totals["failed"])
    return secs, missing, note


def still_held(server, folder):
    """Whether the first held path is still locked: a new LOCK of it must be
    refused (423)."""
    path = BASE + folder + "d00/h0000000"
    try:
        c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        c.request("LOCK", path, body=LOCKINFO,
                  headers={"Depth": "0", "Timeout": "Second-60",
                           "Content-Type": 'application/xml; charset="utf-8"'})
        r = c.getresponse()
        r.read()
        c.close()
    except (OSError, http.client.HTTPException) as e:
        return "probe LOCK failed: %s" % e
    return "" if r.status == 423 else "a held path took a new lock (%d)" % r.status


def make_hold_folder(ctx, name):
    """The folder (below the dataset) whose subfolders the held locks go to."""
    top = os.path.join(ctx.web, name)
    for k in range(HOLD_SUBDIRS):
        os.makedirs(os.path.join(top, "d%02d" % k))
    return name + "/"
