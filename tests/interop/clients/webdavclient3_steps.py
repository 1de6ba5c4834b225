#!/usr/bin/python3
"""Runs webdavclient3 (Debian's python3-webdavclient) through the steps a
program using it takes, with its checks on (no disable_check), against the
URL given. Prints one line per step, "ok NAME" or "failed NAME: why", and
exits with the number of steps that failed."""
import os
import sys
import tempfile

from webdav3.client import Client


def main():
    url, local = sys.argv[1], sys.argv[2]
    client = Client({"webdav_hostname": url, "webdav_login": "", "webdav_password": ""})
    src = os.path.join(local, "up.bin")
    data = bytes(range(256)) * 40 + b"\r\n\0end"
    with open(src, "wb") as f:
        f.write(data)
    tree = os.path.join(local, "tree")
    os.makedirs(os.path.join(tree, "inner"), exist_ok=True)
    for name in ("one.txt", "inner/two.txt"):
        with open(os.path.join(tree, name), "w") as f:
            f.write(name)
    back = os.path.join(local, "back.bin")
    treeBack = os.path.join(local, "tree-back")

    def downloaded():
        client.download_sync(remote_path="w3/a.bin", local_path=back)
        with open(back, "rb") as f:
            return f.read() == data

    steps = [
        ("list the share", lambda: "w3/" not in client.list()),
        ("check the share", lambda: client.check()),
        ("mkdir", lambda: client.mkdir("w3") or client.check("w3")),
        ("check a folder", lambda: client.check("w3")),
        ("is_dir", lambda: client.is_dir("w3")),
        ("upload a file", lambda: client.upload_sync(remote_path="w3/a.bin", local_path=src) or True),
        ("check a file", lambda: client.check("w3/a.bin")),
        ("info", lambda: int(client.info("w3/a.bin")["size"]) == len(data)),
        ("download a file", downloaded),
        ("copy", lambda: client.copy("w3/a.bin", "w3/b.bin") or client.check("w3/b.bin")),
        ("move", lambda: client.move("w3/b.bin", "w3/c.bin") or client.check("w3/c.bin")),
        ("list a folder", lambda: sorted(client.list("w3")) == ["a.bin", "c.bin"]
         or sorted(client.list("w3")[1:]) == ["a.bin", "c.bin"]),
        ("upload a folder", lambda: client.upload_sync(remote_path="w3/tree", local_path=tree)
         or client.check("w3/tree/inner/two.txt")),
        ("download a folder", lambda: client.download_sync(remote_path="w3/tree", local_path=treeBack)
         or open(os.path.join(treeBack, "inner", "two.txt")).read() == "inner/two.txt"),
        ("clean a file", lambda: client.clean("w3/c.bin") or not client.check("w3/c.bin")),
        ("clean a folder", lambda: client.clean("w3") or not client.check("w3")),
    ]
    failed = 0
    for name, step in steps:
        try:
            ok = step()
        except Exception as e:  # the client's own exceptions
            print(f"failed {name}: {type(e).__name__}: {e}")
            failed += 1
            continue
        if ok:
            print(f"ok {name}")
        else:
            print(f"failed {name}: wrong result")
            failed += 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
