"""What the bench's own clients share: reading HTTP/1.1 answers from many
non-blocking sockets at once, and telling whether a held connection is
still open."""

import errno
import socket
import time


def parse_answer(buf):
    """One whole answer at the start of buf: (status, headers, body, bytes
    used), or None while it is incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    pos = end + 4
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = bytearray()
        while True:
            eol = buf.find(b"\r\n", pos)
            if eol < 0:
                return None
            size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
            if size == 0:
                return (status, headers, bytes(body), eol + 4) if len(buf) >= eol + 4 else None
            if len(buf) < eol + 2 + size + 2:
                return None
            body += buf[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
    length = 0 if status in (204, 304) else int(headers.get("content-length", "0"))
    if len(buf) < pos + length:
        return None
    return status, headers, bytes(buf[pos:pos + length]), pos + length


def read_answers(sel, deadline, wait=1):
    """Reads the sockets registered in sel (each with a bytearray as its
    data) until its answer is whole or it closes, and yields (socket,
    parsed answer or None, bytes read) for each, unregistered; sockets
    still waiting at the deadline stay registered. wait: the longest one
    look at the sockets waits, in seconds."""
    # At least one look, even at a deadline already passed.
    first = True
    while sel.get_map() and (first or time.monotonic() < deadline):
        first = False
        for key, _ in sel.select(timeout=min(wait, max(0.0, deadline - time.monotonic()))):
            s, buf = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            buf += data
            ans = parse_answer(buf)
            if ans is None and data:
                continue
            sel.unregister(s)
            yield s, ans, buf


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError as e:
        return e.errno in (errno.EAGAIN, errno.EWOULDBLOCK)
