"""The servers under test: how each is configured, started, checked and stopped.

Each server runs as a child of the runner in a session of its own (so its
workers can be stopped as one process group), pinned to the server cores,
from a run folder of its own under the benchmark's temporary folder, on
127.0.0.1 with its logs in files. Nothing outside that folder is written.
"""

import http.client
import os
import shutil
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
PROBE = "/disk/test/small.bin"


class StartError(Exception):
    pass


class Server:
    """One server process tree. `start` returns once a GET of the probe file
    answers 200; `stop` ends the whole process group."""

    def __init__(self, name, port, run_dir, cpus):
        self.name, self.port, self.run, self.cpus = name, port, run_dir, cpus
        self.proc = None
        self.cpu_at_start = 0.0

    def command(self):
        raise NotImplementedError

    def prepare(self, ctx):
        os.makedirs(self.run, exist_ok=True)

    def cwd(self):
        return self.run

    def start(self, ctx):
        self.prepare(ctx)
        out = open(os.path.join(self.run, "stdout.log"), "wb")
        err = open(os.path.join(self.run, "stderr.log"), "wb")
        cmd = ["taskset", "-c", self.cpus] + self.command()
        self.proc = subprocess.Popen(cmd, cwd=self.cwd(), stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        err.close()
        self._wait_ready()

    def _wait_ready(self, limit=20.0):
        deadline = time.monotonic() + limit
        last = "no answer"
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError("%s exited with status %d; logs in %s"
                                 % (self.name, self.proc.returncode, self.run))
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", PROBE)
                r = c.getresponse()
                r.read()
                c.close()
                if r.status == 200:
                    return
                last = "status %d" % r.status
            except OSError as e:
                last = str(e)
            time.sleep(0.1)
        raise StartError("%s not ready on port %d (%s); logs in %s"
                         % (self.name, self.port, last, self.run))

    def stop(self):
        """SIGTERM to the group, then SIGKILL to whatever of it is left
        (workers may outlive their master)."""
        if self.proc is None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.proc = None if self.proc.poll() is not None else self.proc

    @property
    def pid(self):
        return self.proc.pid


def _fill(template, out, values):
    with open(os.path.join(PEERS, template)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    with open(out, "w") as f:
        f.write(text)


class Tolmfsd(Server):
    """Started in the share folder, whose web/ is the dataset; its standard
    output (the trace) and standard error (the request log) go to files."""

    def __init__(self, binary, *args, name="tolmfsd"):
        super().__init__(name, *args)
        self.binary = binary

    def cwd(self):
        return self.share

    def prepare(self, ctx):
        super().prepare(ctx)
        self.share = ctx.share

    def command(self):
        return [self.binary, "-p", str(self.port)]


class Nginx(Server):
    def __init__(self, *args):
        super().__init__("nginx", *args)

    def prepare(self, ctx):
        super().prepare(ctx)
        os.makedirs(os.path.join(self.run, "htdocs"), exist_ok=True)
        self.conf = os.path.join(self.run, "nginx.conf")
        _fill("nginx/nginx.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web,
            "WORKERS": ctx.server_cores, "NOFILE": ctx.nofile,
            "CONNS": min(ctx.nofile - 100, ctx.idle_count + 2000)})

    def command(self):
        return ["nginx", "-p", self.run, "-c", self.conf,
                "-e", os.path.join(self.run, "error.log")]


class Apache(Server):
    def __init__(self, *args):
        super().__init__("apache", *args)

    def prepare(self, ctx):
        super().prepare(ctx)
        os.makedirs(os.path.join(self.run, "htdocs"), exist_ok=True)
        lock = os.path.join(self.run, "lock")
        os.makedirs(lock, exist_ok=True)
        # The children run as www-data (when started as root) and keep the
        # lock database here.
        if os.geteuid() == 0:
            shutil.chown(lock, "www-data", "www-data")
        procs = max(2, ctx.server_cores)
        threads = 64
        # Slots per process: threads + factor * idle threads. Connections do
        # not spread evenly over the processes, so each gets room for far
        # more than its share of the idle-connection workload.
        factor = max(2, -(-(ctx.idle_count * 3 // procs - threads) // threads))
        self.conf = os.path.join(self.run, "httpd.conf")
        _fill("apache/httpd.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web,
            "WORKERS": procs, "THREADS": procs * threads, "ASYNC": factor})

    def command(self):
        return ["apache2", "-f", self.conf, "-DFOREGROUND"]


class Lighttpd(Server):
    def __init__(self, *args):
        super().__init__("lighttpd", *args)

    def prepare(self, ctx):
        super().prepare(ctx)
        os.makedirs(os.path.join(self.run, "htdocs"), exist_ok=True)
        os.makedirs(os.path.join(self.run, "upload"), exist_ok=True)
        self.conf = os.path.join(self.run, "lighttpd.conf")
        _fill("lighttpd/lighttpd.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web,
            "WORKERS": ctx.server_cores, "NOFILE": ctx.nofile,
            "CONNS": min(ctx.nofile // 2, ctx.idle_count + 2000)})

    def command(self):
        return ["lighttpd", "-D", "-f", self.conf]


PEER_CLASSES = {"nginx": Nginx, "apache": Apache, "lighttpd": Lighttpd}
PEER_BINARIES = {"nginx": "nginx", "apache": "apache2", "lighttpd": "lighttpd"}


def version(name, binary=None):
    """A one-line version text for the report."""
    cmds = {"nginx": ["nginx", "-v"], "apache": ["apache2", "-v"],
            "lighttpd": ["lighttpd", "-v"]}
    if name not in cmds:
        return "%s (release build)" % os.path.relpath(binary)
    try:
        out = subprocess.run(cmds[name], capture_output=True, text=True, timeout=10)
    except OSError:
        return name
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0].split(":", 1)[-1].split(" - ")[0].strip() if text else name
