"""Turns the collected measurements into the markdown report.

results[workload][server] is the list of measurement dicts (one per round);
each figure is the median over the rounds, errors are summed. A cell whose
measurements saw any error is marked "(!)" and left out of the ratio, and
the reasons are listed under the table.
"""

import os
import platform
import statistics
import time

import write_workloads

NAME = {"w1": "W1", "w2": "W2", "w2q": "W2 with the trace discarded",
        "w1off": "W1, trace off", "w3off": "W3, trace off", "w2off": "W2, trace off", "w3": "W3",
        "w4": "W4", "w5": "W5", "w6": "W6", "w7": "W7", "w7redis": "W7 with locks in Redis",
        "w7held": "W7 with held locks", "w1tls": "W1 over TLS", "w2tls": "W2 over TLS",
        "w1tlsoff": "W1 over TLS, trace off", "w2tlsoff": "W2 over TLS, trace off", "w8": "W8",
        "w9": "W9", "w10": "W10", "w11": "W11", "w1auth": "W1 with Basic authentication",
        "w7auth": "W7 with Basic authentication"}


PEER_NOTES = """\
Each peer runs from its own configuration in `bench/peers/`, filled in for the run: in the
foreground from a prefix in the run's temporary folder, on 127.0.0.1, keep-alive without a
request limit, access log to a file, sendfile on, as many workers as there are server cores,
the dataset aliased at /disk/test/. What they do with these workloads:

- nginx (dav + dav_ext) refuses PROPFIND with Depth infinity (403).
- Apache refuses Depth infinity unless `DavDepthInfinity On`, which is set here; its PROPFIND
  answers come slowly under concurrency (W2).
- lighttpd needs `propfind-depth-infinity` enabled (set here) and then ends its Depth-infinity
  answer early: a well-formed 207 that lists only part of the tree.
- nginx sets up its connection slots when it starts, so that memory is already in the RSS
  before W9 and its growth per idle connection reads close to zero.
- Writing and locking: nginx with `dav_methods PUT DELETE MKCOL COPY MOVE`,
  `client_max_body_size 0` and dav_ext's in-memory locks (`dav_ext_lock_zone`); Apache with
  `LimitRequestBody 0` and its SDBM lock database (`DavLockDB`); lighttpd with
  `webdav.is-readonly = "disable"` and its locks in an SQLite database
  (`webdav.sqlite-db-name`), which its workers share: under W7's concurrency it answers most
  LOCKs and UNLOCKs with 500 (with a single worker it answers all, at about 20 cycles a
  second, since each lock change is a synced SQLite write).
- With users (W1 and W7 with Basic authentication), each server runs a third instance against
  one password file made by `htpasswd -B -C 10`: nginx with `auth_basic` and
  `auth_basic_user_file`, Apache with mod_auth_basic and mod_authn_file (`AuthType Basic`,
  `Require valid-user`), lighttpd with mod_auth and mod_authn_file (`auth.backend =
  "htpasswd"`, `auth.require`), each as it comes: none of them keeps verified credentials by
  default, so each request pays a bcrypt check. tolmfsd's instance has a configuration file
  that shares the dataset as test for that user alone."""


# The rate workloads: (workload, what the row counts, label, unit). Each gets
# the rate row and, below it, rows of wrk's median and 99th percentile
# latency.
RATES = [
    ("w1", "rps", "W1 GET 4 KiB file, 64 conns", "req/s"),
    ("w3", "rps", "W3 PROPFIND Depth 0 of that file, 64 conns", "req/s"),
    ("w2", "rps", "W2 PROPFIND Depth 1, {d1000} files, 16 conns", "req/s"),
    ("w11", "rps", "W11 GET of the {d1000}-file folder's page (tolmfsd with a configuration "
     "file), 16 conns", "req/s"),
    ("w2q", "rps", "W2 with tolmfsd's trace (standard output) to /dev/null", "req/s"),
    ("w1off", "rps", "W1 GET 4 KiB file, 64 conns, trace off", "req/s"),
    ("w3off", "rps", "W3 PROPFIND Depth 0 of that file, 64 conns, trace off", "req/s"),
    ("w2off", "rps", "W2 PROPFIND Depth 1, {d1000} files, 16 conns, trace off", "req/s"),
    ("w1tls", "rps", "W1 over TLS: GET 4 KiB file, 64 conns", "req/s"),
    ("w2tls", "rps", "W2 over TLS: PROPFIND Depth 1, {d1000} files, 16 conns", "req/s"),
    ("w1tlsoff", "rps", "W1 over TLS: GET 4 KiB file, 64 conns, trace off", "req/s"),
    ("w2tlsoff", "rps", "W2 over TLS: PROPFIND Depth 1, {d1000} files, 16 conns, trace off",
     "req/s"),
    ("w4", "rps", "W4 PUT 4 KiB files under new names, 64 conns", "req/s"),
    ("w7", "cps", "W7 LOCK + UNLOCK of distinct files of the {d1000}-file folder, 16 conns",
     "cycles/s"),
    ("w1auth", "rps", "W1 with Basic authentication (bcrypt, cost 10)", "req/s"),
    ("w7auth", "cps", "W7 with Basic authentication (bcrypt, cost 10)", "cycles/s"),
    ("w7redis", "cps", "W7 with tolmfsd's locks in Redis (the peers: their W7)", "cycles/s"),
]
# Lines that follow a rate workload's rate line, before its latency lines.
AFTER_RATE = {
    "w2": [("body_bytes", "W2 bytes per answer (body)", "{:,.0f}", None),
           ("us_per_entry", "W2 time per file listed (1 ÷ files listed per second): µs",
            "{:.2f}", "low")],
    "w11": [("us_per_entry", "W11 time per file listed (1 ÷ files listed per second): µs",
             "{:.2f}", None),
            ("body_bytes", "W11 bytes per page", "{:,.0f}", None)],
    "w1auth": [("vs_plain", "W1 with Basic authentication ÷ W1 without, each server", "{:.2f}",
                None)],
    "w7redis": [("memory_ratio", "W7 with locks in Redis ÷ W7 with locks in memory, tolmfsd "
                 "(target ≥ 0.50)", "{:.2f}", None),
                ("trips_per_cycle", "W7 with locks in Redis: round trips to Redis (scripts "
                 "run) per LOCK + UNLOCK cycle", "{:.2f}", None),
                ("ops_per_script", "W7 with locks in Redis: lock operations per script (a "
                 "cycle's two, the LOCK's and the UNLOCK's, ÷ scripts per cycle)", "{:.2f}",
                 None),
                ("usec_per_script", "W7 with locks in Redis: time Redis spends in each script "
                 "(`INFO commandstats`): µs", "{:.2f}", None),
                ("usec_per_op", "W7 with locks in Redis: time Redis spends in scripts per lock "
                 "operation (two a cycle): µs", "{:.2f}", None)],
}


def limit_of(results, workload):
    """The median figure of the limit measured in that workload's rounds
    (None when it was not measured or saw errors)."""
    runs = results.get(workload, {}).get("limit") or []
    good = [r for r in runs if not r.get("errors")]
    key = "gbps" if workload == "w5" else "rps"
    vals = [r[key] for r in good if isinstance(r.get(key), (int, float))]
    return statistics.median(vals) if vals and len(good) == len(runs) else None


def rows(ctx, results=None):
    """(workload, figure, label, format, better) per table line; better is
    "high", "low" or None (no ratio). figure is a key of the merged
    measurement, a tuple of keys, or a function of it."""
    results = results or {}
    i = ctx.info
    gib = i["big"] / (1 << 30)
    big = ("%g GiB" % gib) if gib >= 1 else ("%d MiB" % (i["big"] >> 20))
    d1000 = f"{i['d1000']:,}"
    out = []
    w1_limit = limit_of(results, "w1") or limit_of(results, "w1off")
    for workload, key, label, unit in RATES:
        label = label.format(d1000=d1000)
        # The folder page is tolmfsd's alone: no peer to compare with.
        alone = workload == "w11"
        out.append((workload, key, "%s: %s" % (label, unit), "{:,.0f}", None if alone else "high"))
        out += [(workload,) + extra for extra in AFTER_RATE.get(workload, [])]
        for pct in ("p50", "p99"):
            what = ", per request" if key == "cps" else ""
            out.append((workload, pct + "_ms", "%s%s, %s latency: ms" % (label, what, pct),
                        "{:.3f}", None if alone else "low"))
        if workload in ("w1", "w1off") and w1_limit:
            out.append((workload, lambda m: m.get("rps") and m["rps"] / w1_limit,
                        "%s ÷ the machine's limit, a 4 KiB answer from memory without a log "
                        "(bench/limits.c, %s req/s)"
                        % ("W1" if workload == "w1" else "W1 trace off", f"{w1_limit:,.0f}"),
                        "{:.2f}", None))
    w5_limit = limit_of(results, "w5")
    return out + [
        ("w7held", "cps_few", "W7 on tolmfsd alone, 10 other locks held: cycles/s",
         "{:,.0f}", None),
        ("w7held", "cps_many", "W7 on tolmfsd alone, %s other locks held: cycles/s"
         % f"{ctx.held:,}", "{:,.0f}", None),
        ("w7held", "ratio", "W7 with %s held ÷ with 10 held, median of %d round%s "
         "(target ≥ 0.80)" % (f"{ctx.held:,}", ctx.held_rounds, "s" * (ctx.held_rounds > 1)),
         "{:.2f}", None),
        ("w7held", "fill_secs", "time to take the %s locks (4 × hold.py, 16 conns each): s"
         % f"{ctx.held:,}", "{:.1f}", None),
        ("w5", "gbps", "W5 GET %s file, 1 conn: GB/s (median of 3)" % big, "{:.2f}", "high"),
    ] + ([
        ("w5", lambda m: m.get("gbps") and m["gbps"] / w5_limit,
         "W5 ÷ the machine's limit, the file sent whole over loopback with sendfile to a "
         "reader that discards it "
         "(bench/limits.c, %.2f GB/s)" % w5_limit, "{:.2f}", None),
    ] if w5_limit else []) + [
        ("w6", "gbps", "W6 PUT %s file under a new name, 1 conn: GB/s (median of %d)"
         % (big, write_workloads.W6_ROUNDS),
         "{:.2f}", "high"),
        ("w6", ("rss_before_mib", "rss_peak_mib"), "W6 RSS before → peak during the PUT: MiB",
         "{:.1f} → {:.1f}", None),
        ("w6", "rss_growth_mib", "W6 peak RSS minus RSS before: MiB", "{:.1f}", "low"),
        ("w8", "secs", "W8 PROPFIND Depth infinity, %s entries: s" % f"{i['tree']:,}",
         "{:.3f}", "low"),
        ("w8", "bytes", "W8 bytes in the answer", "{:,.0f}", None),
        ("w8", "entries", "W8 responses counted (expected %s)" % f"{i['tree'] + 1:,}",
         "{:,.0f}", None),
        ("w8", ("rss_before_mib", "rss_peak_mib"), "W8 RSS before → peak: MiB",
         "{:.1f} → {:.1f}", None),
        ("w8", "rss_growth_mib", "W8 peak RSS minus RSS before: MiB", "{:.1f}", "low"),
        ("w10", "secs", "W10 PROPFIND Depth infinity, %s entries: s" % f"{i['tree100k']:,}",
         "{:.3f}", "low"),
        ("w10", "entries", "W10 responses counted (expected %s)" % f"{i['tree100k'] + 1:,}",
         "{:,.0f}", None),
        ("w10", ("rss_before_mib", "rss_peak_mib"), "W10 RSS before → peak: MiB",
         "{:.1f} → {:.1f}", None),
        ("w10", "rss_growth_mib", "W10 peak RSS minus RSS before: MiB", "{:.1f}", "low"),
        ("w9", "held", "W9 idle keep-alive conns open at the end (of %s)"
         % f"{ctx.idle_count:,}", "{:,.0f}", None),
        ("w9", "kib_per_conn", "W9 RSS growth per idle conn: KiB", "{:.2f}", "low"),
        ("w9", "p50_ms", "W9 GET meanwhile, fresh conn: p50 ms", "{:.3f}", "low"),
        ("w9", "max_ms", "W9 GET meanwhile, fresh conn: max ms", "{:.3f}", "low"),
    ]


def not_available(results, workload, server):
    """Why the server could not run the workload (no TLS here, say), or None."""
    runs = results.get(workload, {}).get(server) or []
    return next((r["na"] for r in runs if r.get("na")), None)


def merged(results, workload, server):
    runs = results.get(workload, {}).get(server)
    if not runs or not_available(results, workload, server):
        return None
    out = {"errors": sum(r.get("errors", 0) for r in runs),
           "note": "; ".join(sorted({r["note"] for r in runs if r.get("note")}))}
    keys = {k for r in runs for k, v in r.items()
            if k != "errors" and isinstance(v, (int, float))}
    for k in keys:
        out[k] = statistics.median(r[k] for r in runs if isinstance(r.get(k), (int, float)))
    return out


def with_derived(results):
    """Figures made of two workloads: W1 with users against W1 without, per
    server, from the medians."""
    for server, runs in results.get("w1auth", {}).items():
        plain = merged(results, "w1", server)
        if plain and plain.get("rps"):
            for r in runs:
                if isinstance(r.get("rps"), (int, float)):
                    r["vs_plain"] = r["rps"] / plain["rps"]
    return results


def ratio(t, best):
    if not t or not best:
        return ""
    return "%.2f" % (t / best)


def table(ctx, results, extra):
    """The markdown table; extra is {server: {"cpu": s, "hwm_mib": MiB}}."""
    results = with_derived(results)
    servers = ctx.server_names
    peers = [s for s in servers if s != "tolmfsd"]
    with_ratio = "tolmfsd" in servers and peers
    head = ["workload"] + servers + (["tolmfsd ÷ best peer"] if with_ratio else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    notes = []
    seen_workloads = []
    for workload, key, label, fmt, better in rows(ctx, results):
        if workload not in results:
            continue
        if workload not in seen_workloads:
            seen_workloads.append(workload)
        cells, clean = [], {}
        for s in servers:
            m = merged(results, workload, s)
            if m is None:
                cells.append("n/a" if not_available(results, workload, s) else "—")
                continue
            if callable(key):
                v = key(m)
                text = fmt.format(v) if v is not None else "—"
            elif isinstance(key, tuple):
                parts = [m.get(k) for k in key]
                v = None if None in parts else parts
                text = fmt.format(*parts) if v is not None else "—"
            else:
                v = m.get(key)
                text = fmt.format(v) if v is not None else "—"
            if m["errors"]:
                text += " (!)"
            elif v is not None:
                clean[s] = v
            cells.append(text)
        if with_ratio:
            pv = [clean[p] for p in peers if p in clean]
            best = (max(pv) if better == "high" else min(pv)) if pv and better else None
            cells.append(ratio(clean.get("tolmfsd"), best) if better else "")
        lines.append("| " + " | ".join([label] + cells) + " |")
    for workload in seen_workloads:
        cells = []
        for s in servers:
            m = merged(results, workload, s)
            na = not_available(results, workload, s)
            cells.append("n/a" if na else "—" if m is None else str(m["errors"]))
            if na:
                notes.append("- %s, %s: n/a, %s" % (NAME[workload], s, na))
            if m and m["note"]:
                notes.append("- %s, %s: %s" % (NAME[workload], s, m["note"]))
        limit = merged(results, workload, "limit")
        if limit and limit["note"]:
            notes.append("- %s, the machine's limit (bench/limits.c): %s"
                         % (NAME[workload], limit["note"]))
        lines.append("| " + " | ".join(["%s errors (non-2xx, socket, wrong answer)"
                                         % NAME[workload]] + cells
                                        + ([""] if with_ratio else [])) + " |")
    for key, label, fmt in (("cpu", "CPU user+sys over the run: s", "{:.1f}"),
                            ("hwm_mib", "peak RSS (VmHWM, all processes): MiB", "{:.1f}"),
                            ("logs_mib", "logs and standard streams written: MiB", "{:,.1f}")):
        cells = [fmt.format(extra[s][key]) if s in extra else "—" for s in servers]
        if with_ratio:
            pv = [extra[p][key] for p in peers if p in extra]
            cells.append(ratio(extra.get("tolmfsd", {}).get(key), min(pv) if pv else None))
        lines.append("| " + " | ".join([label] + cells) + " |")
    return "\n".join(lines), notes


def machine(ctx):
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model, "cores": os.cpu_count(),
            "used": ctx.server_cores + (ctx.load_cores if ctx.load_cpus != ctx.server_cpus else 0),
            "kernel": platform.release(),
            "date": time.strftime("%Y-%m-%d %H:%M:%S %Z")}


def document(ctx, text, notes, versions):
    m = machine(ctx)
    out = ["# Benchmarks", "",
           "tolmfsd side by side with nginx (dav + dav_ext), Apache httpd (event MPM, "
           "mod_dav_fs) and lighttpd (mod_webdav), on one machine in one run, made by "
           "`bench/run` (see the README). Higher is better for req/s and GB/s, lower for "
           "seconds, latency and memory; the ratio column is tolmfsd's figure divided "
           "by the best peer's in that line. Figures are medians over %d rounds "
           "interleaved across the servers." % ctx.rounds, "",
           "## Machine", "",
           "- CPU: %s, %d cores online, %d used: servers on cores %s, load on cores %s"
           % (m["cpu"], m["cores"], m["used"], ctx.server_cpus, ctx.load_cpus),
           "- kernel: Linux %s" % m["kernel"],
           "- date: %s" % m["date"],
           "- servers: " + "; ".join("%s: %s" % (k, v) for k, v in versions.items()),
           "", "## Results", "", text, ""]
    if notes:
        out += ["Notes; cells marked (!) saw errors and are left out of the ratio:", ""]
        out += notes + [""]
    out += ["## Peer behaviour", "", PEER_NOTES, ""]
    # What profiling found and what was changed: kept by hand beside the
    # scripts, so that each run's document carries it.
    findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "findings.md")
    if os.path.exists(findings):
        with open(findings) as f:
            out += [f.read().rstrip(), ""]
    out += ["## Commands", "",
            "The run, the dataset maker, and the load commands it ran ($PORT is each "
            "server's port in turn). W8 and W10 are one PROPFIND each from the runner "
            "itself (`bench/workloads.py`), timed to the last byte.", "",
            "```", " ".join(["bench/run"] + ctx.argv),
            "python3 bench/dataset.py FOLDER%s" % (" --short" if ctx.short else "")]
    out += sorted(ctx.commands)
    out += ["```", ""]
    return "\n".join(out)
