"""The workloads. Each measure function runs one measurement of one server and
returns a dict of figures plus "errors" (non-2xx answers, socket errors and
wrong answers, all counted) and "note" (what went wrong, for the report).

Load always runs on the load cores (the runner itself is pinned there, and
wrk, curl and idle.py are started with taskset).
"""

import http.client
import json
import os
import re
import subprocess
import sys
import time

import procstat
import servers

HERE = os.path.dirname(os.path.abspath(__file__))
WRK = os.path.join(HERE, "wrk")
BASE = "/disk/test/"
RESPONSE = re.compile(rb"<(?:[A-Za-z_][\w.-]*:)?response[\s>/]")
PROPFIND_BODY = (b'<?xml version="1.0" encoding="utf-8"?>'
                 b'<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>')


def url(server, path):
    return "%s://127.0.0.1:%d%s%s" % (server.scheme, server.port, BASE, path)


def wrk(ctx, server, script, path, conns, seconds, depth=None, env=None, threads=None,
        shown=None, shown_env=None):
    """One wrk run; returns the BENCH line of report.lua as a dict. env adds
    BENCH_* variables for the script; shown and shown_env are what the
    report's list of commands shows for the path and those variables (so
    that runs which differ only in a fresh folder or a range of files show
    as one command)."""
    threads = threads or max(1, min(ctx.load_cores, conns))
    env = dict(env or {})
    if depth is not None:
        env["BENCH_DEPTH"] = depth
    shown_env = dict(shown_env or {})
    if server.users:
        env["BENCH_AUTH"] = server.users.header
        shown_env["BENCH_AUTH"] = "'Basic $CREDENTIALS'"
    cmd = ["taskset", "-c", ctx.load_cpus, "wrk", "-t", str(threads), "-c", str(conns),
           "-d", "%ds" % max(1, round(seconds)), "--timeout", "10s", "-s", os.path.join(WRK, script),
           url(server, path)]
    shown_cmd = cmd[3:-1] + [url(server, shown if shown is not None else path)]
    shown_vars = dict(env, **shown_env)
    ctx.note_command(shown_cmd, server, "".join("%s=%s " % kv for kv in sorted(shown_vars.items())))
    out = subprocess.run(cmd, env=dict(os.environ, **env), capture_output=True, text=True,
                         timeout=seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[6:])
    raise RuntimeError("wrk gave no result: %s %s" % (out.stdout[-500:], out.stderr[-500:]))


def summary(ctx, r):
    """Requests per second, bytes per answer, the median and 99th percentile
    of wrk's latency distribution (each request from its send to its whole
    answer) and the errors of one wrk run: non-2xx answers and socket
    errors, with a note saying which."""
    sock = r["connect"] + r["read"] + r["write"] + r["timeout"]
    note = ""
    if r["non2xx"]:
        note = "%d non-2xx (last %d)" % (r["non2xx"], r["last_bad_status"])
    if sock:
        note += (", " if note else "") + "%d socket errors" % sock
    if not r["requests"]:
        note += (", " if note else "") + "no answer completed in %ds" % round(ctx.duration)
    n = max(r["requests"], 1)
    return {"rps": r["requests"] / (r["duration_us"] / 1e6),
            "bytes": r["bytes"] / n, "p50_ms": r["p50_us"] / 1000,
            "p99_ms": r["p99_us"] / 1000,
            "errors": r["non2xx"] + sock, "note": note}


def rate(ctx, server, script, path, conns, depth=None):
    """A warm-up, then one measured wrk run: requests per second."""
    wrk(ctx, server, script, path, conns, ctx.warmup, depth)
    return summary(ctx, wrk(ctx, server, script, path, conns, ctx.duration, depth))


def add_error(res, count, text):
    res["errors"] += count
    res["note"] = "; ".join(x for x in (res.get("note"), text) if x)


def probe(server, method, path, depth, body_len=None, responses=None):
    """One request before the load, checking the answer itself: the status,
    the body's length or its number of PROPFIND responses. Returns the
    body's length and a note (empty when the answer is right)."""
    headers, body = server.headers(), None
    if method == "PROPFIND":
        headers.update({"Depth": depth, "Content-Type": 'application/xml; charset="utf-8"'})
        body = PROPFIND_BODY
    try:
        c = servers.connection(server, 60)
        c.request(method, BASE + path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
    except (OSError, http.client.HTTPException) as e:
        return 0, "probe failed: %s" % e
    want = 207 if method == "PROPFIND" else 200
    if r.status != want:
        return len(data), "probe answered %d" % r.status
    if body_len is not None and len(data) != body_len:
        return len(data), "probe body of %d bytes, not %d" % (len(data), body_len)
    if responses is not None and len(RESPONSE.findall(data)) != responses:
        return len(data), "probe listed %d responses, not %d" % (
            len(RESPONSE.findall(data)), responses)
    return len(data), ""


def checked_rate(ctx, server, script, path, conns, depth=None, **expect):
    method = "GET" if depth is None else "PROPFIND"
    size, note = probe(server, method, path, depth, **expect)
    res = rate(ctx, server, script, path, conns, depth)
    res["body_bytes"] = size
    if note:
        res["errors"] += 1
        res["note"] = "; ".join(x for x in (note, res["note"]) if x)
    return res


def w1(ctx, server):
    return checked_rate(ctx, server, "get.lua", "small.bin", 64, body_len=ctx.info["small"])


def per_entry(res, entries):
    """The server's time per entry listed: one over the entries listed per
    second, in microseconds."""
    if res.get("rps"):
        res["us_per_entry"] = 1e6 / (res["rps"] * entries)
    return res


def w2(ctx, server):
    return per_entry(checked_rate(ctx, server, "propfind.lua", "d1000/", 16, depth="1",
                                  responses=ctx.info["d1000"] + 1), ctx.info["d1000"])


FILE_ROW = re.compile(rb'<tr class="file">')


def w11(ctx, server):
    """GET of the 1,000-file folder's page, from the tolmfsd whose
    configuration file turns the trace off (the page needs a file; the
    peers' listings are another thing). Its answer is checked to list every
    file."""
    if server.name != "tolmfsd":
        return {"na": "the folder page is tolmfsd's own", "errors": 0, "note": ""}

    def measure(ctx, twin):
        note = ""
        try:
            c = servers.connection(twin, 60)
            c.request("GET", BASE + "d1000/")
            r = c.getresponse()
            page = r.read()
            c.close()
            if r.status != 200:
                note = "probe answered %d" % r.status
            elif len(FILE_ROW.findall(page)) != ctx.info["d1000"]:
                note = "probe listed %d files, not %d" % (len(FILE_ROW.findall(page)),
                                                         ctx.info["d1000"])
        except (OSError, http.client.HTTPException) as e:
            page, note = b"", "probe failed: %s" % e
        res = per_entry(rate(ctx, twin, "get.lua", "d1000/", 16), ctx.info["d1000"])
        res["body_bytes"] = len(page)
        if note:
            add_error(res, 1, note)
        return res

    return on_twin(ctx, ctx.trace_off, "tolmfsd with the trace off", measure)


def on_twin(ctx, twin, what, fn):
    """fn measured against a second instance: twin is that instance, why
    there is none (a text: n/a), or the error that kept it from starting."""
    if isinstance(twin, str):
        return {"na": twin, "errors": 0, "note": ""}
    if isinstance(twin, Exception):
        return {"errors": 1, "note": str(twin)}
    if twin.proc.poll() is not None:
        return {"errors": 1, "note": "%s exited with status %d" % (what, twin.proc.returncode)}
    return fn(ctx, twin)


def w2q(ctx, server):
    """W2 against a second tolmfsd whose standard output (the trace, about
    870 bytes per entry listed) goes to /dev/null rather than to a file, so
    that the disk the trace is written to does not set the rate. The peers
    write no trace; they are measured as in W2."""
    if server.name != "tolmfsd":
        return w2(ctx, server)
    return on_twin(ctx, ctx.quiet, "tolmfsd with its trace discarded", w2)


def trace_off(fn):
    """The workload against a second tolmfsd whose configuration file turns
    the trace off, the server the package runs; the peers, which write no
    trace, are measured as in fn."""
    def measure(ctx, server):
        if server.name != "tolmfsd":
            return fn(ctx, server)
        return on_twin(ctx, ctx.trace_off, "tolmfsd with the trace off", fn)
    return measure


def over_tls(fn):
    """The workload against the server's HTTPS instance (ctx.tls maps each
    server's name to that instance, or to why it has none)."""
    def measure(ctx, server):
        return on_twin(ctx, ctx.tls.get(server.name, "no HTTPS instance"), "HTTPS instance", fn)
    return measure


def w1tls(ctx, server):
    return over_tls(w1)(ctx, server)


def w2tls(ctx, server):
    return over_tls(w2)(ctx, server)


def tls_trace_off(fn):
    """The workload over TLS against a third tolmfsd, serving HTTPS with the
    trace turned off by its configuration file; the peers' HTTPS instances
    are measured as in the TLS workload."""
    def measure(ctx, server):
        if server.name != "tolmfsd":
            return over_tls(fn)(ctx, server)
        return on_twin(ctx, ctx.tls_trace_off or "no HTTPS instance with the trace off",
                       "HTTPS instance with the trace off", fn)
    return measure


def w1tlsoff(ctx, server):
    return tls_trace_off(w1)(ctx, server)


def w2tlsoff(ctx, server):
    return tls_trace_off(w2)(ctx, server)


def with_users(fn):
    """The workload against the server's instance that asks for a password
    (ctx.auth maps each server's name to that instance, or to why it has
    none): Basic authentication with one bcrypt password file."""
    def measure(ctx, server):
        return on_twin(ctx, ctx.auth.get(server.name, "no instance with users"),
                       "instance with users", fn)
    return measure


def w1auth(ctx, server):
    return with_users(w1)(ctx, server)


def w3(ctx, server):
    return checked_rate(ctx, server, "propfind.lua", "small.bin", 64, depth="0", responses=1)


def w1off(ctx, server):
    return trace_off(w1)(ctx, server)


def w3off(ctx, server):
    return trace_off(w3)(ctx, server)


def w2off(ctx, server):
    return trace_off(w2)(ctx, server)


def _curl(ctx, server, path):
    cmd = ["taskset", "-c", ctx.load_cpus, "curl", "-s", "-o", "/dev/null",
           "-w", "%{http_code} %{size_download} %{time_total}", url(server, path)]
    ctx.note_command(cmd[3:], server)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    code, size, secs = out.stdout.split()
    return int(code), int(size), float(secs), out.returncode


def w5(ctx, server):
    """One GET of the big file over one connection: GB/s."""
    code, size, secs, rc = _curl(ctx, server, "big.bin")
    ok = code == 200 and size == ctx.info["big"] and rc == 0
    note = "" if ok else "status %d, %d of %d bytes, curl %d" % (code, size, ctx.info["big"], rc)
    return {"gbps": size / secs / 1e9 if secs else 0.0, "errors": 0 if ok else 1, "note": note}


def propfind_deep(server, path, timeout=600):
    """PROPFIND Depth infinity, timed to the last byte; counts the response
    elements whatever their prefix."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    t0 = time.perf_counter()
    c.request("PROPFIND", BASE + path, body=PROPFIND_BODY,
              headers={"Depth": "infinity", "Content-Type": 'application/xml; charset="utf-8"'})
    r = c.getresponse()
    body = r.read()
    secs = time.perf_counter() - t0
    c.close()
    return r.status, body, secs


def deep(ctx, server, path, expected):
    """The deep walk; memory is compared with the RSS the server had before
    its first walk of that tree (the warm-up's), which the runner records in
    ctx.rss_base, so that a warm-up cannot hide what the walk costs."""
    try:
        with procstat.RssSampler(server.pid) as rss:
            status, body, secs = propfind_deep(server, path)
    except (OSError, http.client.HTTPException) as e:
        return {"errors": 1, "note": "failed: %s" % e}
    if status != 207:
        return {"errors": 1, "note": "refused with status %d" % status}
    entries = len(RESPONSE.findall(body))
    notes = []
    if entries != expected:
        notes.append("%d of %d responses" % (entries, expected))
    before = min(rss.before, ctx.rss_base.get((server.name, path), rss.before))
    return {"secs": secs, "bytes": len(body), "entries": entries,
            "rss_growth_mib": (rss.peak - before) / 1024,
            "rss_before_mib": before / 1024, "rss_peak_mib": rss.peak / 1024,
            "errors": len(notes), "note": ", ".join(notes)}


def w8(ctx, server):
    # The root of the walk answers too: one response more than entries below it.
    return deep(ctx, server, "tree/", ctx.info["tree"] + 1)


def w10(ctx, server):
    return deep(ctx, server, "tree100k/", ctx.info["tree100k"] + 1)


def w9(ctx, server):
    """Idle keep-alive connections: memory per connection, latency meanwhile."""
    pids = procstat.tree(server.pid)
    before = procstat.rss_kib(pids)
    cmd = ["taskset", "-c", ctx.load_cpus, sys.executable, os.path.join(HERE, "idle.py"),
           str(server.port), BASE + "small.bin", str(ctx.idle_count)]
    ctx.note_command(["python3"] + cmd[4:], server)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().split()
        if not line or line[0] != "OPEN":
            raise RuntimeError("idle.py did not open its connections")
        held = int(line[1])
        time.sleep(0.5)
        pids = procstat.tree(server.pid)
        after = procstat.rss_kib(pids)
        p.stdin.write("go\n")
        p.stdin.flush()
        result = p.stdout.readline()
        p.wait(120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    if not result.startswith("RESULT "):
        return {"errors": 1, "note": "idle.py gave no result"}
    r = json.loads(result[7:])
    notes = []
    if r["failed_open"]:
        notes.append("%d connections refused or failed" % r["failed_open"])
    if r["alive_at_end"] != ctx.idle_count:
        notes.append("%d of %d open at the end" % (r["alive_at_end"], ctx.idle_count))
    if r["gets_bad"]:
        notes.append("%d GETs failed" % r["gets_bad"])
    figures = {k: r[k] for k in ("p50_ms", "max_ms") if r[k] is not None}
    return {"held": r["alive_at_end"], "kib_per_conn": (after - before) / max(held, 1),
            **figures,
            "errors": (ctx.idle_count - r["alive_at_end"]) + r["gets_bad"],
            "note": ", ".join(notes)}
