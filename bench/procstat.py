"""CPU time and memory of a server and all its processes, read from /proc.

A server is measured as the tree of processes below the one the runner
started (nginx and Apache fork workers). CPU time of workers that already
exited and were reaped is in their parent's cutime/cstime, so summing
utime+stime+cutime+cstime over the live tree counts everything once.
"""

import os
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    # The command name may hold spaces and parentheses: split after the last ")".
    return text[text.rindex(")") + 2:].split()


def tree(root):
    """The pids of root and every live descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(int(entry))[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(root):
    """User plus system seconds of the tree, reaped children included."""
    total = 0
    for pid in tree(root):
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        # Fields after the name: utime, stime, cutime, cstime are 12..15.
        total += sum(int(x) for x in f[11:15])
    return total / TICK


def _status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pids):
    return sum(_status_kib(p, "VmRSS:") for p in pids)


def hwm_kib(root):
    """Peak resident set (VmHWM) summed over the tree's processes."""
    return sum(_status_kib(p, "VmHWM:") for p in tree(root))


class RssSampler:
    """Samples the summed RSS of a fixed set of pids in a thread, keeping the
    maximum, for the span of a with-block."""

    def __init__(self, root, period=0.005):
        self.pids = tree(root)
        self.period = period
        self.before = rss_kib(self.pids)
        self.peak = self.before
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pids))
            time.sleep(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kib(self.pids))


def dirty_mib():
    """Dirty and under-writeback page cache of the whole machine: MiB."""
    kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(("Dirty:", "Writeback:")):
                kib += int(line.split()[1])
    return kib / 1024
