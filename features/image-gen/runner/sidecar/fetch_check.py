"""Checks the sidecar's download against a host on the loopback address.

Run by the feature's tests as `python3 fetch_check.py SIDECAR WORKDIR`. The
sidecar only downloads from the pinned hub; here the hub's address is
pointed at the loopback host for the length of the check. Prints one line
per failed expectation and exits 1 when there is one.
"""

import hashlib
import http.server
import importlib.util
import io
import json
import os
import sys
import threading

sidecar_path, work = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("sidecar", sidecar_path)
sidecar = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sidecar)

BODY = bytes(range(256)) * 4  # 1024 bytes
DIGEST = hashlib.sha256(BODY).hexdigest()
seen = []
mode = {"resume": True}


class Host(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        seen.append((self.path, self.headers.get("Range"), self.headers.get("User-Agent")))
        start = 0
        rng = self.headers.get("Range", "")
        if mode["resume"] and rng.startswith("bytes="):
            start = int(rng[6:].split("-")[0])
        if start:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(BODY) - 1, len(BODY)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(BODY) - start))
        self.end_headers()
        self.wfile.write(BODY[start:])


server = http.server.HTTPServer(("127.0.0.1", 0), Host)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d/" % server.server_port
sidecar.HUB = base
events = []
sidecar._proto = io.StringIO()
sidecar.emit = lambda **e: events.append(e)
failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def manifest():
    return {"sources": {"s": {"base": base + "repo/"}},
            "files": [{"path": "a/w.bin", "source": "s", "name": "w.bin", "bytes": len(BODY), "sha256": DIGEST}]}


weights = os.path.join(work, "weights")
final = os.path.join(weights, "a", "w.bin")
part = final + ".part"


def reset():
    seen.clear()
    events.clear()
    for p in (final, part):
        if os.path.exists(p):
            os.remove(p)
    os.makedirs(os.path.dirname(final), exist_ok=True)


# A partial file of 100 bytes is resumed from byte 100.
reset()
with open(part, "wb") as f:
    f.write(BODY[:100])
sidecar.fetch(manifest(), weights, "")
expect("resume asks from byte 100: %r" % seen, seen == [("/repo/w.bin", "bytes=100-", "image-sidecar")])
expect("resumed file is whole", open(final, "rb").read() == BODY)
expect("no partial left", not os.path.exists(part))
expect("last progress is the total: %r" % events[-2:],
       events[-2:] == [{"event": "progress", "doneBytes": len(BODY), "totalBytes": len(BODY)}, {"event": "done"}])

# A final file with the pinned size and digest is not fetched again.
seen.clear()
events.clear()
sidecar.fetch(manifest(), weights, "")
expect("a whole file is not fetched again: %r" % seen, seen == [])
expect("and counts as done: %r" % events, events[-2]["doneBytes"] == len(BODY))

# A host that answers 200 to a resume fails and keeps the partial file.
reset()
mode["resume"] = False
with open(part, "wb") as f:
    f.write(BODY[:100])
try:
    sidecar.fetch(manifest(), weights, "")
    expect("a host that does not resume fails", False)
except sidecar.Refusal as r:
    expect("refusal kind: " + r.kind, r.kind == "failed")
    expect("refusal text: " + r.message, r.message == "a/w.bin: the host does not resume a download")
expect("the partial file stays", os.path.getsize(part) == 100)
mode["resume"] = True

# A partial file larger than the pinned size is deleted and fetched anew.
reset()
with open(part, "wb") as f:
    f.write(b"x" * (len(BODY) + 5))
sidecar.fetch(manifest(), weights, "")
expect("fetched from zero: %r" % seen, seen and seen[0][1] == "bytes=0-")
expect("the new file is whole", open(final, "rb").read() == BODY)

# A download whose digest differs is deleted and refused.
reset()
wrong = manifest()
wrong["files"][0]["sha256"] = "0" * 64
try:
    sidecar.fetch(wrong, weights, "")
    expect("a wrong digest is refused", False)
except sidecar.Refusal as r:
    expect("digest refusal: " + r.message,
           r.message == "a/w.bin: the download has sha256 " + DIGEST + ", the pinned one is " + "0" * 64)
expect("nothing kept", not os.path.exists(part) and not os.path.exists(final))

# A source that is not the pinned host is refused before any request.
reset()
other = manifest()
other["sources"]["s"]["base"] = "http://127.0.0.2:1/"
try:
    sidecar.fetch(other, weights, "")
    expect("another host is refused", False)
except sidecar.Refusal as r:
    expect("host refusal: " + r.message, r.message == "a/w.bin: the source is not the pinned host")
expect("no request went out", seen == [])

server.shutdown()
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
