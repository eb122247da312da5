#!/usr/bin/python3
"""Serves the browser tests' pages on 127.0.0.1 and records every request.

Usage: page_server.py PAGES_DIR LOG_FILE [PEM_FILE]
With PEM_FILE (certificate and key) it speaks HTTPS. Prints the port it listens on, then
serves until stdin closes. Each request is appended to LOG_FILE as one JSON line (method,
target, headers, body as hex).
Requests in absolute form (sent to it as a proxy) are answered like any other.
"{{PORT}}" in a page stands for the server's port. A request for "stall" is recorded and
never answered. A page asked for with "?status=N" comes with that HTTP status.
"""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PAGES, LOG = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.hex(),
        }
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        target = urlsplit(self.path)
        name = os.path.basename(target.path) or "index.html"
        if name == "stall":
            threading.Event().wait()
        path = os.path.join(PAGES, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                content = f.read().replace(b"{{PORT}}", str(self.server.server_port).encode())
            status = int(parse_qs(target.query).get("status", ["200"])[0])
        else:
            content, status = b"<html><body>posted</body></html>", 200 if self.command == "POST" else 404
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(content)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(content)

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_port, flush=True)
sys.stdin.read()
server.shutdown()
