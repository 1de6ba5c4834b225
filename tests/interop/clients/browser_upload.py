#!/usr/bin/python3
"""Headless Chromium (Debian's chromium) on a folder page of the server:
loads it, takes a screenshot, uploads a file through the page's file picker
and waits for the file to arrive in the shared folder byte for byte, then
checks that the page, reloaded, lists it.

Speaks the DevTools protocol over its WebSocket (Debian's
python3-websocket). Usage:

  browser_upload.py URL FOLDER UPLOAD SCREENSHOT

URL is the folder page, FOLDER the local folder behind it, UPLOAD the file
to upload, SCREENSHOT where the PNG goes. Exit status 0 when everything
held, 77 when the browser cannot be started here (a reason on stderr), 1
otherwise."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

LIMIT = 30  # seconds for each wait


class Browser:
    def __init__(self):
        exe = shutil.which("chromium")
        if exe is None:
            skip("chromium is not installed (Debian package chromium)")
        self.profile = tempfile.mkdtemp(prefix="tolmfsd-chromium-")
        flags = [
            "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
            "--user-data-dir=" + self.profile, "--window-size=1000,720", "--hide-scrollbars",
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.proc = subprocess.Popen([exe] + flags + ["about:blank"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + LIMIT
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                err = self.proc.stderr.read().decode(errors="replace")[-2000:] if self.proc.poll() is not None else ""
                self.close()
                skip("chromium did not start: " + (err.strip() or "no DevTools port"))
            time.sleep(0.05)
        time.sleep(0.05)
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=LIMIT))
        page = next(p for p in pages if p.get("type") == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=LIMIT,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == mine:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.events.append(msg)

    def wait_event(self, name):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[: i + 1]
                    return e
            self.events.append(json.loads(self.ws.recv()))
        raise RuntimeError("no " + name)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r.get("result", {}).get("value")

    def close(self):
        try:
            self.proc.kill()
            self.proc.wait(10)
        except Exception:
            pass
        shutil.rmtree(self.profile, ignore_errors=True)


def skip(why):
    print("skipped: " + why, file=sys.stderr)
    sys.exit(77)


def main():
    url, folder, upload, shot = sys.argv[1:5]
    name = os.path.basename(upload)
    with open(upload, "rb") as f:
        want = f.read()
    b = Browser()
    try:
        b.call("Page.enable")
        b.call("Runtime.enable")
        b.call("Page.navigate", url=url)
        b.wait_event("Page.loadEventFired")
        rows = b.eval("document.querySelectorAll('tbody tr').length")
        title = b.eval("document.title")
        print(f"loaded {title}: {rows} rows")
        png = b.call("Page.captureScreenshot", format="png")["data"]
        import base64
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        print("screenshot " + shot)

        doc = b.call("DOM.getDocument")
        node = b.call("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector="#pick")["nodeId"]
        b.call("DOM.setFileInputFiles", files=[os.path.abspath(upload)], nodeId=node)
        # The page reloads once the upload has been stored.
        b.wait_event("Page.loadEventFired")
        target = os.path.join(folder, name)
        deadline = time.time() + LIMIT
        while not (os.path.exists(target) and open(target, "rb").read() == want):
            if time.time() > deadline:
                print("the uploaded file did not arrive whole at " + target)
                return 1
            time.sleep(0.05)
        print(f"uploaded {name}: {len(want)} bytes, byte for byte")
        listed = b.eval("Array.from(document.querySelectorAll('td.name a')).map(a => a.textContent)")
        if name not in listed:
            print("the reloaded page does not list " + name + ": " + json.dumps(listed))
            return 1
        print("the reloaded page lists it")
        return 0
    finally:
        b.close()


if __name__ == "__main__":
    sys.exit(main())
