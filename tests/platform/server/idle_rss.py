#!/usr/bin/env python3
"""Measures what idle keep-alive connections cost a running server in RSS.

Usage: idle_rss.py PID PORT [N] [--tls CAFILE]

Opens N connections to 127.0.0.1:PORT, sends one GET / on each and reads
its answer, then leaves them open and idle, and prints the server's VmRSS
before and after, and the difference per connection. With --tls the
connections speak TLS, trusting the certificate in CAFILE. Raise the
descriptor limit of both processes first when N is large (ulimit -n).
"""
import resource
import socket
import ssl
import sys


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def one_request(sock):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(65536)


def main():
    args = sys.argv[1:]
    tls = None
    if "--tls" in args:
        at = args.index("--tls")
        tls = ssl.create_default_context(cafile=args[at + 1])
        del args[at:at + 2]
    pid, port = int(args[0]), int(args[1])
    n = int(args[2]) if len(args) > 2 else 10000

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        return tls.wrap_socket(s, server_hostname="127.0.0.1") if tls else s

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 100), hard))
    # Warm up: the first requests map pooled stacks and allocator arenas.
    warm = [connect() for _ in range(50)]
    for s in warm:
        one_request(s)
    before = rss_kib(pid)
    conns = []
    for _ in range(n):
        s = connect()
        one_request(s)
        conns.append(s)
    after = rss_kib(pid)
    print(f"connections: {n}")
    print(f"VmRSS before: {before} KiB, after: {after} KiB")
    print(f"per idle connection: {(after - before) * 1024 / n:.0f} bytes")


if __name__ == "__main__":
    main()
