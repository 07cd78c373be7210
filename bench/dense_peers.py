#!/usr/bin/env python3
"""Peers for the dense-host benchmarks (bench/dense, bench/dense_bench.cc).

    dense_peers.py engine SOCKET N [--huge-label MIB] [--no-health-status] [--log FILE]
    dense_peers.py plane PORT_FILE [--log FILE]

engine: a stand-in container engine on a Unix socket. GET /containers/json,
with or without a query, answers a listing of N running containers written
the way the engine writes it (compact, "<", ">" and "&" escaped, a newline
at the end, sent chunked in one piece), about 1.4 KB per container. With
--huge-label, one tenant container whose single label value is MIB MiB of
text is listed in the middle of the N. Any other /containers/ request gets a
small 200 reply. GET /containers/json?filters={"health":["unhealthy"]} (URL-encoded)
answers the running containers whose check fails, one in eight of the N,
written the same way. With --no-health-status, "Status" carries no health
("Up 3 hours", as Podman writes it), so only that filtered listing tells the
failing checks. The socket appears only once it accepts connections, and
the listing's size in bytes is in SOCKET.bytes by then.

plane: a control plane on 127.0.0.1 (the port it got is written to PORT_FILE):
200 to every /agent/ request (the heartbeat's reply carries no command) and
"198.51.100.4" to /ip.

Both write one line per request to the --log file when one is given.
"""

import hashlib
import http.server
import urllib.parse
import json
import os
import socketserver
import sys
import threading

STATUSES = [
    "Up 3 hours (healthy)",
    "Up 2 days",
    "Up 11 days (healthy)",
    "Up 47 minutes (healthy)",
    "Up 5 hours",
    "Up 20 seconds (health: starting)",
    "Up 6 weeks (healthy)",
    "Up 9 days (unhealthy)",
]
IMAGES = [
    ("registry.example.net/shop/api:2.14.3", ["/app/bin/api", "--listen", ":8080"]),
    ("registry.example.net/shop/worker:2.14.3", ["sh", "-c", "exec worker >>/var/log/w.log 2>&1"]),
    ("postgres:16.3-alpine", ["entrypoint.sh", "postgres"]),
    ("redis:7.2", ["redis-server", "--appendonly", "yes"]),
    ("nginx:1.27", ["/entrypoint.sh", "nginx", "-g", "daemon off;"]),
]
SERVICES = ["api", "worker", "db", "cache", "web"]


def hexid(*parts):
    return hashlib.sha256("/".join(str(p) for p in parts).encode()).hexdigest()


HEALTH_WORDS = [" (healthy)", " (unhealthy)", " (health: starting)"]


def unhealthy(i):
    return "(unhealthy)" in STATUSES[i % len(STATUSES)]


def container(i, huge_label=None, health_in_status=True):
    image, command = IMAGES[i % len(IMAGES)]
    service = SERVICES[i % len(SERVICES)]
    tenant = f"tenant{i // 5:04d}"
    labels = {
        "app.tenant": tenant,
        "app.service": service,
        "app.revision": hexid("rev", i // 5)[:12],
        "app.owner": "platform-team@example.net",
        "org.opencontainers.image.version": image.rsplit(":", 1)[1],
        "traffic.rule": f"Host(`{tenant}.apps.example.net`) && PathPrefix(`/`)",
    }
    if huge_label is not None:
        labels["app.blob"] = huge_label
    net = f"{tenant}_default"
    host = i + 2  # .0 and .1 are the network and its gateway
    octets = (18 + host // 65536, host // 256 % 256, host % 256)
    return {
        "Id": hexid("c", i),
        "Names": [f"/{tenant}-{service}-1"],
        "Image": image,
        "ImageID": "sha256:" + hexid("img", image),
        "Command": " ".join(command),
        "Created": 1760000000 + 37 * i,
        "Ports": [
            {"IP": "0.0.0.0", "PrivatePort": 8080, "PublicPort": 20000 + i % 40000, "Type": "tcp"},
        ],
        "Labels": labels,
        "State": "running",
        "Status": status(i, health_in_status),
        "HostConfig": {"NetworkMode": net},
        "NetworkSettings": {
            "Networks": {
                net: {
                    "IPAMConfig": None,
                    "Links": None,
                    "Aliases": None,
                    "MacAddress": "02:42:ac:%02x:%02x:%02x" % octets,
                    "DriverOpts": None,
                    "NetworkID": hexid("net", net),
                    "EndpointID": hexid("ep", i),
                    "Gateway": "172.18.0.1",
                    "IPAddress": "172.%d.%d.%d" % octets,
                    "IPPrefixLen": 16,
                    "IPv6Gateway": "",
                    "GlobalIPv6Address": "",
                    "GlobalIPv6PrefixLen": 0,
                    "DNSNames": [f"{tenant}-{service}-1", service],
                }
            }
        },
        "Mounts": [
            {
                "Type": "volume",
                "Name": hexid("vol", i),
                "Source": f"/var/lib/engine/volumes/{hexid('vol', i)}/_data",
                "Destination": "/data",
                "Driver": "local",
                "Mode": "z",
                "RW": True,
                "Propagation": "",
            }
        ],
    }


def status(i, health_in_status):
    text = STATUSES[i % len(STATUSES)]
    if not health_in_status:
        for word in HEALTH_WORDS:
            text = text.replace(word, "")
    return text


def listing(n, huge_mib, health_in_status=True, only_unhealthy=False):
    elements = [container(i, None, health_in_status) for i in range(n)
                if not only_unhealthy or unhealthy(i)]
    if huge_mib and not (only_unhealthy and not unhealthy(n)):
        # Printable text that needs no escaping, as an encoded blob would be.
        unit = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/"
        blob = (unit * (huge_mib * 1024 * 1024 // len(unit) + 1))[: huge_mib * 1024 * 1024]
        elements.insert(len(elements) // 2, container(n, blob, health_in_status))
    return encoded(elements)


def encoded(elements):
    text = json.dumps(elements, separators=(",", ":"), ensure_ascii=False) + "\n"
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return text.encode()


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def line(self, text):
        if self.f:
            with self.lock:
                self.f.write(text + "\n")


def read_request(rfile):
    """Request line and headers (lower-case names), body read and dropped."""
    line = rfile.readline(65537)
    if not line:
        return None
    parts = line.decode("latin-1").split()
    headers = {}
    while True:
        h = rfile.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        rfile.read(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(rfile.readline().split(b";")[0], 16)
            rfile.read(size + 2)
            if size == 0:
                break
    return (parts + ["", ""])[:2], headers


def chunked_reply(body):
    head = (b"HTTP/1.1 200 OK\r\nApi-Version: 1.45\r\nContent-Type: application/json\r\n"
            b"Ostype: linux\r\nTransfer-Encoding: chunked\r\n\r\n")
    return head + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"


def engine(sock_path, n, huge_mib, health_in_status, log):
    body = listing(n, huge_mib, health_in_status)
    listing_reply = chunked_reply(body)
    unhealthy_reply = chunked_reply(listing(n, huge_mib, health_in_status, only_unhealthy=True))
    small = b'{"message":"ok"}\n'
    small_reply = (b"HTTP/1.1 200 OK\r\nApi-Version: 1.45\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(small)) + small
    missing = b'{"message":"page not found"}\n'
    missing_reply = (b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(missing)) + missing

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                request = read_request(self.rfile)
                if request is None:
                    return
                (method, target), headers = request
                path = target.split("?", 1)[0]
                log.line(f"{method} {target}")
                query = urllib.parse.parse_qs(target.partition("?")[2])
                health = json.loads(query.get("filters", ["{}"])[0]).get("health", [])
                if method == "GET" and path.endswith("/containers/json") and health:
                    reply = unhealthy_reply if health == ["unhealthy"] else chunked_reply(b"[]\n")
                elif method == "GET" and path.endswith("/containers/json"):
                    reply = listing_reply
                elif "/containers/" in path:
                    reply = small_reply
                else:
                    reply = missing_reply
                try:
                    self.wfile.write(reply)
                    self.wfile.flush()
                except OSError:
                    return
                if headers.get("connection", "").lower() == "close":
                    return

    class Server(socketserver.ThreadingUnixStreamServer):
        daemon_threads = True
        request_queue_size = 64

        def handle_error(self, request, client_address):
            pass

    # Bound and listening under another name first: a client never sees the
    # socket before it accepts.
    staging = sock_path + ".tmp"
    for p in (sock_path, staging):
        if os.path.exists(p):
            os.unlink(p)
    server = Server(staging, Handler)
    with open(sock_path + ".bytes", "w") as f:
        f.write(str(len(body)))
    os.rename(staging, sock_path)
    sys.stderr.write(f"engine: {n} containers, listing {len(body)} bytes\n")
    server.serve_forever()


def plane(port_file, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, body, ctype="application/json"):
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            log.line(f"GET {self.path}")
            if self.path == "/ip":
                return self.reply(b"198.51.100.4", "text/plain")
            self.reply(b'{"status":"ok"}')

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            log.line(f"POST {self.path}")
            if self.path == "/agent/heartbeat":
                return self.reply(b'{"status":"ok","update_available":false}')
            self.reply(b'{"status":"ok"}')

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def main(argv):
    args = list(argv[1:])
    log_path = None
    huge = 0
    if "--log" in args:
        i = args.index("--log")
        log_path = args[i + 1]
        del args[i:i + 2]
    health_in_status = "--no-health-status" not in args
    if not health_in_status:
        args.remove("--no-health-status")
    if "--huge-label" in args:
        i = args.index("--huge-label")
        huge = int(args[i + 1])
        del args[i:i + 2]
    if len(args) == 3 and args[0] == "engine":
        engine(args[1], int(args[2]), huge, health_in_status, Log(log_path))
    elif len(args) == 2 and args[0] == "plane":
        plane(args[1], Log(log_path))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
