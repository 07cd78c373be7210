#!/usr/bin/env python3
"""The release agent against peers that misbehave, beside the same agent
against the same peers answering normally: peak and steady private memory,
and how late the posts that follow a stalled reply go out.

Every peer is one HTTP server on 127.0.0.1. In hostile mode:
  - the public-IP echo sends a gzip bomb (about 400 KB inflating to 400 MB);
  - geolocation: the first service a gzip bomb of nested arrays (31 MB), the
    second an endless body, the third a valid object with data after it;
  - the heartbeat reply is a complete command followed by a stall under a
    larger Content-Length, then (next heartbeat) by an endless body;
  - the metrics reply declares 100 bytes, sends 2 and stalls;
  - the command-response reply is endless.
In polite mode every peer answers at once with a small, whole reply.

    bench/hostile_peers.py AGENT_BINARY [cycles]     (default 2: about 70 s a mode)
"""

import gzip
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time

CYCLES = int(sys.argv[2]) if len(sys.argv) > 2 else 2
AGENT = sys.argv[1]


def gzip_of(chunk, total):
    out = bytearray()
    comp = __import__("zlib").compressobj(9, 8, 31)
    for _ in range(total // len(chunk)):
        out += comp.compress(chunk)
    out += comp.flush()
    return bytes(out)


IP_BOMB = gzip_of(b"0" * (1 << 20), 400 << 20)
GEO_BOMB = gzip_of(b"[" * (1 << 20), 31 << 20)
COMMAND = json.dumps({"command_id": "c1", "action": "Nope", "target": "x"}).encode()


class Peers(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hostile = False
    counts = {}
    stamps = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def whole(self, body, ctype="application/json", extra=()):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def endless(self, first=b""):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(first)
        deadline = time.monotonic() + 12
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b" " * 65536)
        except OSError:
            pass

    def stall(self, declared, sent):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.close_connection = True
        self.wfile.write(sent)
        self.wfile.flush()
        time.sleep(12)

    def do_GET(self):
        self.route()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.route()

    def route(self):
        path = self.path
        with Peers.lock:
            n = Peers.counts.get(path, 0)
            Peers.counts[path] = n + 1
            Peers.stamps.append((time.monotonic(), path))
        if not Peers.hostile:
            if path == "/ip":
                return self.whole(b"198.51.100.4", "text/plain")
            if path.startswith("/geo/"):
                return self.whole(b'{"countryCode":"DE","country":"Germany"}')
            if path == "/agent/heartbeat":
                return self.whole(COMMAND if n == 0 else b'{"status":"ok"}')
            return self.whole(b'{"status":"ok"}')
        if path == "/ip":
            return self.whole(IP_BOMB, "text/plain", [("Content-Encoding", "gzip")])
        if path == "/geo/1":
            return self.whole(GEO_BOMB, extra=[("Content-Encoding", "gzip")])
        if path == "/geo/2":
            return self.endless(b'{"countryCode":"DE",')
        if path == "/geo/3":
            return self.whole(b'{"countryCode":"DE"} trailing')
        if path == "/agent/heartbeat":
            if n == 0:
                return self.stall(len(COMMAND) + 400, COMMAND)
            return self.endless(COMMAND)
        if path == "/agent/metrics":
            return self.stall(100, b"{}")
        if path == "/agent/command/response":
            return self.endless()
        return self.whole(b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the agent hanging up on a hostile reply is the point


def field_kb(path, name):
    """The kB figure of the line `name:` in a /proc file, else 0."""
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def private_kb(pid):
    return field_kb(f"/proc/{pid}/smaps_rollup", "Pss_Anon")


def hwm_kb(pid):
    return field_kb(f"/proc/{pid}/status", "VmHWM")


def run(hostile):
    Peers.hostile = hostile
    Peers.counts = {}
    Peers.stamps = []
    server = Server(("127.0.0.1", 0), Peers)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    env = dict(os.environ)
    env.update(
        CONTROL_PLANE_URL=base,
        AGENT_PUBLIC_IP_URL=base + "/ip",
        AGENT_GEO_URLS=f"{base}/geo/1,{base}/geo/2,{base}/geo/3",
        DOCKER_HOST="unix:///nonexistent/engine.sock",
    )
    env.pop("AGENT_REGION", None)
    agent = subprocess.Popen([AGENT], env=env, stderr=subprocess.PIPE, text=True)
    peak_private = 0
    end = time.monotonic() + CYCLES * 30 + 8
    while time.monotonic() < end and agent.poll() is None:
        peak_private = max(peak_private, private_kb(agent.pid))
        time.sleep(0.1)
    alive = agent.poll() is None
    steady, hwm = (private_kb(agent.pid), hwm_kb(agent.pid)) if alive else (0, 0)
    agent.kill()
    log = agent.communicate()[1]
    server.shutdown()
    stamps = sorted(Peers.stamps)
    lags = []
    for i, (at, path) in enumerate(stamps):
        if path in ("/agent/metrics", "/agent/heartbeat"):
            nxt = next((s for s in stamps[i + 1:] if s[1] in
                        ("/agent/heartbeat", "/agent/command/response")), None)
            if nxt and nxt[0] - at < 5:
                lags.append(f"{path.split('/')[-1]}->{nxt[1].split('/')[-1]} {nxt[0] - at:.2f}s")
    return alive, peak_private, steady, hwm, lags, log


for hostile in (False, True):
    alive, peak, steady, hwm, lags, log = run(hostile)
    print(f"{'hostile' if hostile else 'polite '}: alive={alive} peak Pss_Anon={peak} kB "
          f"end Pss_Anon={steady} kB VmHWM={hwm} kB; next post after: {', '.join(lags)}")
    if hostile:
        print("  agent log:")
        for line in log.splitlines():
            print("   ", line[:160])
