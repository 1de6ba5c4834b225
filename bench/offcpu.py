#!/usr/bin/env python3
"""Where a server's threads spend the time they are off their CPU.

    bench/offcpu.py PID [--seconds 2]

Records the scheduler's switches of the process's threads for a while
(`perf record -e sched:sched_switch -g`, the kernel's stack at each switch),
then prints, for each thread, its CPU over the window (from /proc) and, by
the reason it left the CPU, the time until it ran again: asleep (S, D) in
the kernel call it made, or preempted while runnable (R). A loop that waits
in epoll_wait is idle; one asleep in a futex waits for another thread; one
preempted waits for a core. Run it while a load runs against the server;
perf must be installed (scripts/install-deps --bench) and may need root.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

# Frames that say nothing about why a thread left its CPU.
PLUMBING = {"__schedule", "schedule", "__traceiter_sched_switch", "schedule_hrtimeout_range_clock",
            "schedule_hrtimeout_range", "schedule_timeout", "io_schedule", "__cond_resched",
            "preempt_schedule_common", "exit_to_user_mode_loop", "do_syscall_64",
            "entry_SYSCALL_64_after_hwframe", "irqentry_exit", "[unknown]"}
SWITCH = re.compile(r"\s(\d+\.\d+):\s+sched:sched_switch: prev_comm=.* prev_pid=(\d+) "
                    r"prev_prio=\d+ prev_state=(\S+) ==> next_comm=.* next_pid=(\d+)")


def cpu_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


def reason(state, frames):
    names = [re.sub(r"^\s*[0-9a-f]+\s+", "", f).split("+")[0].split(" (")[0].strip()
             for f in frames]
    names = [n for n in names if n and n not in PLUMBING][:3]
    return "%s %s" % (state[0], " < ".join(names) or "?")


def summarize(script, tids):
    """Off-CPU milliseconds per (thread, reason): total, count, over 1 ms, longest."""
    away = {}  # tid -> (time it left, why)
    stats = collections.defaultdict(lambda: [0.0, 0, 0, 0.0])
    for block in script.split("\n\n"):
        lines = [line for line in block.split("\n") if line.strip()]
        if not lines:
            continue
        m = SWITCH.search(lines[0])
        if not m:
            continue
        t, prev, state, nxt = float(m.group(1)), int(m.group(2)), m.group(3), int(m.group(4))
        if nxt in away:
            t0, why = away.pop(nxt)
            ms = (t - t0) * 1000
            s = stats[(nxt, why)]
            s[0] += ms
            s[1] += 1
            s[2] += ms > 1
            s[3] = max(s[3], ms)
        if prev in tids:
            away[prev] = (t, reason(state, lines[1:]))
    return stats


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("pid", type=int)
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--top", type=int, default=6, help="reasons shown per thread")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        before = cpu_ticks(a.pid)
        rec = subprocess.run(["perf", "record", "-q", "-e", "sched:sched_switch", "-g", "-o", data,
                              "-p", str(a.pid), "--", "sleep", str(a.seconds)],
                             capture_output=True, text=True)
        after = cpu_ticks(a.pid)
        if rec.returncode != 0:
            print(rec.stderr.strip(), file=sys.stderr)
            return 1
        script = subprocess.run(["perf", "script", "-i", data], capture_output=True,
                                text=True).stdout
    tick = os.sysconf("SC_CLK_TCK")
    stats = summarize(script, set(after))
    for tid in sorted(after):
        busy = (after[tid] - before.get(tid, 0)) / tick / a.seconds
        rows = sorted(((k[1], v) for k, v in stats.items() if k[0] == tid), key=lambda r: -r[1][0])
        print("thread %d: %.0f%% of a core" % (tid, busy * 100))
        for why, (ms, n, over, longest) in rows[:a.top]:
            print("  %9.1f ms off in %6d stretches, %5d over 1 ms, longest %6.2f ms: %s"
                  % (ms, n, over, longest, why[:110]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
