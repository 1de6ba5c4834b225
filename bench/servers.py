"""The servers under test: how each is configured, started, checked and stopped.

Each server runs as a child of the runner in a session of its own (so its
workers can be stopped as one process group), pinned to the server cores,
from a run folder of its own under the benchmark's temporary folder, on
127.0.0.1 with its logs in files. Nothing outside that folder is written.
"""

import base64
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
PROBE = "/disk/test/small.bin"


class StartError(Exception):
    pass


def make_cert(folder):
    """One self-signed RSA pair for 127.0.0.1, cert.pem and key.pem in folder,
    shared by every server's TLS instance."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    out = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-days", "2", "-keyout", key, "-out", cert],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise StartError("openssl could not make the certificate: %s" % out.stderr.strip())
    # The masters read the pair before they drop privileges; the key stays private.
    os.chmod(cert, 0o644)
    return cert, key


class Users:
    """One user and its bcrypt password file (htpasswd -B, cost 10), shared by
    every server's instance with users."""

    NAME, PASSWORD = "bench", "bench-Pw-7"

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.file = os.path.join(folder, "htpasswd")
        out = subprocess.run(["htpasswd", "-nbB", "-C", "10", self.NAME, self.PASSWORD],
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise StartError("htpasswd could not make the password file: %s" % out.stderr.strip())
        with open(self.file, "w") as f:
            f.write(out.stdout.splitlines()[0] + "\n")
        # The peers' workers read it as other users.
        os.chmod(self.file, 0o644)
        token = base64.b64encode(("%s:%s" % (self.NAME, self.PASSWORD)).encode()).decode()
        self.header = "Basic " + token


def connection(server, timeout):
    """An HTTP or HTTPS connection to the server; the bench's certificate is
    self-signed, so it is not verified."""
    if server.tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection("127.0.0.1", server.port, timeout=timeout,
                                           context=ctx)
    return http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)


class Server:
    """One server process tree. `start` returns once a GET of the probe file
    answers 200; `stop` ends the whole process group."""

    def __init__(self, name, port, run_dir, cpus, tls=None, users=None):
        self.name, self.port, self.run, self.cpus = name, port, run_dir, cpus
        # (cert.pem, key.pem) for an HTTPS instance, else None.
        self.tls = tls
        # Users for an instance that asks for a password, else None.
        self.users = users
        self.proc = None
        self.cpu_at_start = 0.0

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def headers(self):
        """What every request to this instance carries."""
        return {"Authorization": self.users.header} if self.users else {}

    def command(self):
        raise NotImplementedError

    def prepare(self, ctx):
        os.makedirs(self.run, exist_ok=True)

    def cwd(self):
        return self.run

    def stdout_path(self):
        return os.path.join(self.run, "stdout.log")

    def start(self, ctx):
        self.prepare(ctx)
        out = open(self.stdout_path(), "wb")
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
                c = connection(self, 2)
                c.request("GET", PROBE, headers=self.headers())
                r = c.getresponse()
                r.read()
                c.close()
                if r.status == 200:
                    return
                last = "status %d" % r.status
            except (OSError, http.client.HTTPException) as e:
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


class Redis:
    """A redis-server of the run's own, for W7 with the locks in Redis: on
    127.0.0.1, persistence off, pinned to the server cores (it is part of
    what answers), in its run folder."""

    def __init__(self, port, run_dir, cpus):
        self.port, self.run, self.cpus = port, run_dir, cpus
        self.proc = None
        self.name = "redis"

    @property
    def url(self):
        return "redis://127.0.0.1:%d/0" % self.port

    def start(self):
        os.makedirs(self.run, exist_ok=True)
        log = open(os.path.join(self.run, "redis.log"), "wb")
        self.proc = subprocess.Popen(
            ["taskset", "-c", self.cpus, "redis-server", "--port", str(self.port),
             "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", self.run,
             "--daemonize", "no"],
            cwd=self.run, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
            start_new_session=True)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError("redis-server exited with status %d; log in %s"
                                 % (self.proc.returncode, self.run))
            try:
                if self.command("PING") == "PONG":
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise StartError("redis-server not ready on port %d; log in %s" % (self.port, self.run))

    def command(self, *args):
        """One command; its reply as text (a status, an integer, or a bulk
        string)."""
        req = b"*%d\r\n" % len(args) + b"".join(
            b"$%d\r\n%s\r\n" % (len(a.encode()), a.encode()) for a in args)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as c:
            c.sendall(req)
            buf = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                buf += chunk
                head, _, rest = buf.partition(b"\r\n")
                if head[:1] in (b"+", b"-", b":") and _:
                    return head[1:].decode()
                if head[:1] == b"$" and _:
                    n = int(head[1:])
                    if n < 0:
                        return None
                    if len(rest) >= n:
                        return rest[:n].decode()
        raise OSError("redis-server closed the connection")

    def scripts(self):
        """Scripts the server has run so far (EVALSHA and EVAL: each a
        client's request and its reply; the commands a script calls inside
        Redis are counted apart by Redis and not here), and the
        microseconds Redis spent running them."""
        total, usec = 0, 0
        for line in self.command("INFO", "commandstats").splitlines():
            if line.startswith(("cmdstat_evalsha:", "cmdstat_eval:")):
                fields = dict(kv.split("=") for kv in line.split(":", 1)[1].split(","))
                total += int(fields["calls"])
                usec += int(fields["usec"])
        return total, usec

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
            except subprocess.TimeoutExpired:
                pass
        self.proc = None if self.proc.poll() is not None else self.proc


def _fill(template, out, values):
    with open(os.path.join(PEERS, template)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    with open(out, "w") as f:
        f.write(text)


class Tolmfsd(Server):
    """Started in the share folder, whose web/ is the dataset; its standard
    output (the trace) and standard error (the request log) go to files;
    with discard_trace, standard output goes to /dev/null instead; with
    trace_off, a configuration file turns the trace off (as the packaged
    service runs), the root folders staying the built-in ones; with locks,
    a configuration file keeps the locks there (a Redis URL)."""

    def __init__(self, binary, *args, name="tolmfsd", tls=None, users=None, discard_trace=False,
                 trace_off=False, locks=None):
        super().__init__(name, *args, tls=tls, users=users)
        self.binary = binary
        self.discard_trace = discard_trace
        self.trace_off = trace_off
        self.locks = locks
        self.config = None

    def stdout_path(self):
        return os.devnull if self.discard_trace else super().stdout_path()

    def cwd(self):
        return self.share

    def prepare(self, ctx):
        super().prepare(ctx)
        self.share = ctx.share
        if self.tls:
            # A configuration folder of its own, holding the pair.
            self.config = os.path.join(self.run, "config")
            os.makedirs(self.config, exist_ok=True)
            for src, dst in zip(self.tls, ("cert.pem", "key.pem")):
                shutil.copyfile(src, os.path.join(self.config, dst))
        if self.trace_off or self.locks:
            self.config = os.path.join(self.run, "config")
            os.makedirs(self.config, exist_ok=True)
            with open(os.path.join(self.config, "tolmfsd.toml"), "w") as f:
                if self.trace_off:
                    f.write("trace = false\n")
                if self.locks:
                    f.write('locks = "%s"\n' % self.locks)
        if self.users:
            # The dataset as /disk/test/, which only the user reads and writes.
            self.config = os.path.join(self.run, "config")
            os.makedirs(self.config, exist_ok=True)
            with open(os.path.join(self.config, "tolmfsd.toml"), "w") as f:
                f.write('listen = ["127.0.0.1"]\n[auth]\nusers_file = "%s"\n'
                        '[[share]]\nname = "test"\npath = "%s"\nread = ["%s"]\n'
                        % (self.users.file, ctx.web, self.users.NAME))

    def command(self):
        cmd = [self.binary, "-p", str(self.port)]
        if self.tls:
            cmd.append("-s")
        return cmd + (["-c", self.config] if self.config else [])


class Limits(Server):
    """The machine's limit for W1 (bench/limits.c): the same 4 KiB answer
    from memory to every request, no file and no log, one loop per server
    core. The runner compiles the program into its temporary folder."""

    def __init__(self, binary, port, run_dir, cpus):
        super().__init__("limit", port, run_dir, cpus)
        self.binary = binary

    def command(self):
        return [self.binary, "http", str(self.port)]


class LimitSender(Server):
    """The machine's limit for W5 (bench/limits.c): a head and the whole
    file with sendfile(2) to each request, read by W5's own curl."""

    def __init__(self, binary, path, port, run_dir, cpus):
        super().__init__("limit", port, run_dir, cpus)
        self.binary, self.path = binary, path

    def command(self):
        return [self.binary, "send", self.path, str(self.port)]

    def _wait_ready(self, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StartError("%s exited with status %d" % (self.name, self.proc.returncode))
            try:
                # A connection closed before its request: nothing is sent.
                socket.create_connection(("127.0.0.1", self.port), 2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise StartError("%s not listening on port %d" % (self.name, self.port))


def build_limits(folder):
    """Compiles bench/limits.c into folder; returns its path."""
    out = os.path.join(folder, "limits")
    res = subprocess.run(["cc", "-O2", "-pthread", "-o", out, os.path.join(HERE, "limits.c")],
                         capture_output=True, text=True, timeout=120)
    if res.returncode != 0:
        raise StartError("bench/limits.c did not compile: %s" % res.stderr.strip()[-300:])
    return out


class Nginx(Server):
    def __init__(self, *args, tls=None, users=None):
        super().__init__("nginx", *args, tls=tls, users=users)

    def prepare(self, ctx):
        super().prepare(ctx)
        os.makedirs(os.path.join(self.run, "htdocs"), exist_ok=True)
        self.conf = os.path.join(self.run, "nginx.conf")
        tls = ("ssl_certificate %s;\n        ssl_certificate_key %s;" % self.tls
               if self.tls else "")
        _fill("nginx/nginx.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web,
            "SSL": " ssl" if self.tls else "", "TLS": tls,
            "AUTH": ('auth_basic "tolmfsd";\n            auth_basic_user_file %s;'
                     % self.users.file) if self.users else "",
            "WORKERS": ctx.server_cores, "NOFILE": ctx.nofile,
            "CONNS": min(ctx.nofile - 100, ctx.idle_count + 2000)})

    def command(self):
        return ["nginx", "-p", self.run, "-c", self.conf,
                "-e", os.path.join(self.run, "error.log")]


class Apache(Server):
    def __init__(self, *args, tls=None, users=None):
        super().__init__("apache", *args, tls=tls, users=users)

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
        tls = ("LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so\n"
               "LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so\n"
               'SSLSessionCache "shmcb:%s/ssl_scache(512000)"\n'
               "SSLEngine on\n"
               'SSLCertificateFile "%s"\n'
               'SSLCertificateKeyFile "%s"' % ((self.run,) + self.tls) if self.tls else "")
        modules = "".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n" % (m, m)
                          for m in ("auth_basic", "authn_core", "authn_file", "authz_user"))
        require = ('AuthType Basic\n    AuthName "tolmfsd"\n    AuthBasicProvider file\n'
                   '    AuthUserFile "%s"\n    Require valid-user' % self.users.file
                   if self.users else "Require all granted")
        _fill("apache/httpd.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web, "TLS": tls,
            "AUTHMODULES": modules if self.users else "", "REQUIRE": require,
            "WORKERS": procs, "THREADS": procs * threads, "ASYNC": factor})

    def command(self):
        return ["apache2", "-f", self.conf, "-DFOREGROUND"]


class Lighttpd(Server):
    def __init__(self, *args, tls=None, users=None):
        super().__init__("lighttpd", *args, tls=tls, users=users)

    def prepare(self, ctx):
        super().prepare(ctx)
        os.makedirs(os.path.join(self.run, "htdocs"), exist_ok=True)
        os.makedirs(os.path.join(self.run, "upload"), exist_ok=True)
        self.conf = os.path.join(self.run, "lighttpd.conf")
        tls = ('server.modules += ("mod_openssl")\n'
               'ssl.engine = "enable"\n'
               'ssl.pemfile = "%s"\n'
               'ssl.privkey = "%s"' % self.tls if self.tls else "")
        auth = ('auth.backend = "htpasswd"\n'
                'auth.backend.htpasswd.userfile = "%s"\n'
                'auth.require = ("/disk/test/" => ("method" => "basic", "realm" => "tolmfsd", '
                '"require" => "valid-user"))' % self.users.file if self.users else "")
        _fill("lighttpd/lighttpd.conf", self.conf, {
            "PORT": self.port, "RUN": self.run, "WEB": ctx.web, "TLS": tls,
            "AUTHMODULES": '"mod_auth", "mod_authn_file", ' if self.users else "", "AUTH": auth,
            "WORKERS": ctx.server_cores, "NOFILE": ctx.nofile,
            "CONNS": min(ctx.nofile // 2, ctx.idle_count + 2000)})

    def command(self):
        return ["lighttpd", "-D", "-f", self.conf]


PEER_CLASSES = {"nginx": Nginx, "apache": Apache, "lighttpd": Lighttpd}
PEER_BINARIES = {"nginx": "nginx", "apache": "apache2", "lighttpd": "lighttpd"}
# What each peer needs for TLS besides its binary; when it is missing the
# TLS rows show n/a with the reason.
PEER_TLS_MODULES = {"apache": "/usr/lib/apache2/modules/mod_ssl.so",
                    "lighttpd": "/usr/lib/lighttpd/mod_openssl.so"}
PEER_TLS_PACKAGES = {"apache": "apache2-bin", "lighttpd": "lighttpd-mod-openssl"}


def tls_missing(name):
    """Why the peer cannot serve TLS here, or "" when it can."""
    if name == "nginx":
        out = subprocess.run(["nginx", "-V"], capture_output=True, text=True, timeout=10)
        return "" if "--with-http_ssl_module" in out.stderr + out.stdout else \
            "nginx built without http_ssl_module"
    module = PEER_TLS_MODULES.get(name)
    if module and not os.path.exists(module):
        return "%s is missing (package %s)" % (module, PEER_TLS_PACKAGES[name])
    return ""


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
