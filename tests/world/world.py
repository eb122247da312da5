"""Client of the test world's control API, for tests that run inside run-in-world.

    import world
    world.reset()
    world.script(os.environ["HALVORN_WEB_HOST"], "/page", [{"status": 200, "body": "ok"}])
    ... run the code under test ...
    (request,) = world.wait_for_requests(1)
    assert request.raw == b"POST /page HTTP/1.0\\r\\n..."

Standard library only; never goes through a proxy.
"""

import base64
import http.client
import json
import os
import subprocess
import time
import urllib.parse

import delay_relay

CONTROL = os.environ.get("HALVORN_WORLD_CONTROL", "http://127.0.0.1:81")


class Request:
    """One request as the server received it."""

    def __init__(self, record):
        self.index = record["index"]
        self.time = record["time"]            # seconds since the epoch, at arrival
        self.host = record["host"]            # Host header without port, else the SNI
        self.port = record["port"]
        self.tls = record["tls"]
        self.tls_resumed = record["tls_resumed"]  # the client resumed an earlier TLS session
        self.sni = record["sni"]
        self.method = record["method"]
        self.path = record["path"]            # the request target as sent
        self.version = record["version"]
        self.headers = [tuple(h) for h in record["headers"]]
        self.raw = base64.b64decode(record["raw_b64"])
        self.body = base64.b64decode(record["body_b64"])
        self.complete = record["complete"]
        self.connection = record["connection"]  # id of the connection it came on
        self.accepted = record["accepted"]      # when that connection was accepted
        self.answered = record["answered"]      # when the answer was sent, None if never

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def __repr__(self):
        return f"<Request {self.method} {self.host}{self.path} port={self.port}>"


def _call(method, path, payload=None):
    address = urllib.parse.urlsplit(CONTROL)
    connection = http.client.HTTPConnection(address.hostname, address.port or 80, timeout=30)
    try:
        body = None if payload is None else json.dumps(payload).encode()
        headers = {} if body is None else {"Content-Type": "application/json"}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"world control {method} {path}: {response.status} {data!r}")
        return data
    finally:
        connection.close()


def script(host, path, responses):
    """Scripts the answers for (host, path): one per request, the last one repeats.

    host "*" matches any host; a path without a query also matches requests with one.
    """
    _call("POST", "/script", {"host": host, "path": path, "responses": list(responses)})


class Connection:
    """One connection the server accepted (also those that carried no request)."""

    def __init__(self, record):
        self.id = record["id"]
        self.port = record["port"]
        self.tls = record["tls"]
        self.sni = record["sni"]              # None until a TLS handshake told it
        self.accepted = record["accepted"]    # seconds since the epoch
        self.closed = record["closed"]        # None while open
        self.requests = record["requests"]    # how many requests it carried

    def __repr__(self):
        return f"<Connection {self.id} port={self.port} sni={self.sni} requests={self.requests}>"


def requests():
    return [Request(r) for r in json.loads(_call("GET", "/requests"))]


def connections():
    return [Connection(c) for c in json.loads(_call("GET", "/connections"))]


def wait_for_requests(count, timeout=10, host=None, path=None):
    """The requests (to host/path when given) once there are at least count of them."""
    deadline = time.monotonic() + timeout
    while True:
        found = [r for r in requests()
                 if (host is None or r.host == host) and (path is None or r.path == path)]
        if len(found) >= count or time.monotonic() >= deadline:
            return found
        time.sleep(0.02)


def reset():
    """Forgets scripts and requests, and puts the hosts file back as it was at the start."""
    _call("POST", "/reset")


def map_host(name, address="127.0.0.1"):
    """Makes name resolve to address, in place of any earlier entry (until reset())."""
    _call("POST", "/map-host", {"name": name, "address": address})


def unmap_host(name):
    """Makes name unresolvable (until reset() or map_host())."""
    _call("POST", "/unmap-host", {"name": name})


def proxy_log():
    """The text tinyproxy has logged so far."""
    with open(os.environ["HALVORN_WORLD_PROXY_LOG"], errors="replace") as f:
        return f.read()


class DelayRelay:
    """The delay relay (delay_relay.py beside this file) in front of the world's TLS server:
    names routed through it (route) reach 127.0.0.1:443 over a link of rtt_ms round trip.

        with world.DelayRelay(100) as relay:
            relay.route(WEB)            # again after each reset(), which restores the hosts
            ... run the client ...
            trips = relay.round_trips()  # {connection: [(start, end), ...]}, monotonic times
    """

    ADDRESS = "127.0.0.4"

    def __init__(self, rtt_ms):
        self.rtt = rtt_ms / 1000
        self.log = os.path.join(os.environ["HALVORN_WORLD_DIR"], f"relay-{self.ADDRESS}.log")
        open(self.log, "w").close()
        self.offset = 0
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(here, "delay_relay.py"), "--listen", f"{self.ADDRESS}:443",
             "--to", "127.0.0.1:443", "--rtt-ms", str(rtt_ms), "--log", self.log],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("the delay relay did not start")

    def route(self, *names):
        for name in names:
            map_host(name, self.ADDRESS)

    def events(self):
        """The log's entries since the last call."""
        found, self.offset = delay_relay.read_log(self.log, self.offset)
        return found

    def round_trips(self):
        """The round trips of the connections logged since the last call, by connection."""
        return delay_relay.round_trips(self.events(), self.rtt)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
