#!/usr/bin/python3
"""The scriptable web server of the test world.

Listens on 127.0.0.1:443 (TLS, certificate chosen by SNI) and 127.0.0.1:80 (plain),
records every request exactly as it arrived and answers as scripted per (host, path).
A control API on 127.0.0.1:81 (plain HTTP, JSON) scripts answers and hands out the
record. See README.md beside this file for the formats.

Standard library only.
"""

import argparse
import base64
import fcntl
import http
import http.server
import json
import select
import socket
import ssl
import struct
import sys
import termios
import threading
import time

DEFAULT_ANSWER = {"status": 404, "body": "not found\n"}
MAX_HEAD = 1 << 20


class World:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}      # (host, path) -> {"responses": [...], "next": int}
        self.requests = []     # records, in order of arrival
        self.connections = []  # every accepted connection, in order of acceptance
        self.next_connection = 0
        self.stopping = threading.Event()

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.requests.clear()
            self.connections.clear()

    def open_connection(self, port, tls, accepted):
        """A new entry of the connection list; its id is never given twice."""
        with self.lock:
            entry = {"id": self.next_connection, "port": port, "tls": tls, "sni": None,
                     "accepted": accepted, "closed": None, "requests": 0}
            self.next_connection += 1
            self.connections.append(entry)
            return entry

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def script(self, host, path, responses):
        if not responses:
            raise ValueError("responses must not be empty")
        with self.lock:
            self.scripts[(host.lower(), path)] = {"responses": list(responses), "next": 0}

    def record(self, entry, connection):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)
            connection["requests"] += 1

    def answer_for(self, host, target):
        """The next scripted answer for a request; the last one of a sequence repeats."""
        path_only = target.split("?", 1)[0]
        with self.lock:
            for key in ((host, target), (host, path_only), ("*", target), ("*", path_only)):
                entry = self.scripts.get(key)
                if entry is not None:
                    responses = entry["responses"]
                    answer = responses[min(entry["next"], len(responses) - 1)]
                    entry["next"] += 1
                    return answer
        return DEFAULT_ANSWER


WORLD = World()


class HostsFile:
    """The world's hosts file, which /etc/hosts is bound to: names are mapped and unmapped
    by rewriting it in place, and reset puts back the text it started with."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def _write(self, text):
        with open(self.path, "r+") as f:
            f.seek(0)
            f.write(text)
            f.truncate()

    def _without(self, name):
        with open(self.path) as f:
            lines = f.read().splitlines()
        kept = []
        for line in lines:
            fields = line.split()
            if len(fields) > 1 and name in fields[1:]:
                rest = [f for f in fields[1:] if f != name]
                if rest:
                    kept.append(" ".join([fields[0], *rest]))
                continue
            kept.append(line)
        return "".join(line + "\n" for line in kept)

    def reset(self):
        with self.lock, open(self.path + ".initial") as f:
            self._write(f.read())

    def map(self, name, address):
        with self.lock:
            self._write(self._without(name) + f"{address} {name}\n")

    def unmap(self, name):
        with self.lock:
            self._write(self._without(name))


HOSTS = None  # a HostsFile when the server is given one


# --- reading a request --------------------------------------------------------------------

def read_request(conn):
    """Reads one request; returns (raw bytes, head text or None, body, complete)."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return data, None, b"", False
        chunk = conn.recv(65536)
        if not chunk:
            return data, None, b"", False
        data += chunk
    head_end = data.index(b"\r\n\r\n") + 4
    head = data[:head_end].decode("latin-1")
    lines = head.split("\r\n")
    headers = parse_headers(lines[1:])
    body_and_rest = data[head_end:]
    if header_value(headers, "Transfer-Encoding", "").lower() == "chunked":
        return read_chunked(conn, data[:head_end], head, body_and_rest)
    length = int(header_value(headers, "Content-Length", "0") or 0)
    while len(body_and_rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return data[:head_end] + body_and_rest, head, body_and_rest, False
        body_and_rest += chunk
    return data[:head_end] + body_and_rest[:length], head, body_and_rest[:length], True


def read_chunked(conn, head_bytes, head, data):
    body = b""
    pos = 0
    while True:
        while b"\r\n" not in data[pos:]:
            chunk = conn.recv(65536)
            if not chunk:
                return head_bytes + data, head, body, False
            data += chunk
        line_end = data.index(b"\r\n", pos)
        size = int(data[pos:line_end].split(b";")[0] or b"0", 16)
        need = line_end + 2 + size + 2
        while len(data) < need:
            chunk = conn.recv(65536)
            if not chunk:
                return head_bytes + data, head, body, False
            data += chunk
        body += data[line_end + 2:line_end + 2 + size]
        pos = need
        if size == 0:
            return head_bytes + data[:pos], head, body, True


def parse_headers(lines):
    headers = []
    for line in lines:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    return headers


def header_value(headers, name, default=None):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return default


# --- answering ----------------------------------------------------------------------------

def answer_parts(answer):
    """(head bytes, one piece of the body, how many times the piece repeats)."""
    if "body_b64" in answer:
        piece = base64.b64decode(answer["body_b64"])
    else:
        piece = answer.get("body", "").encode("utf-8")
    repeat = int(answer.get("repeat", 1))
    status = int(answer.get("status", 302 if "redirect" in answer else 200))
    reason = answer.get("reason")
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Unknown"
    headers = answer.get("headers", {})
    headers = list(headers.items()) if isinstance(headers, dict) else [list(h) for h in headers]
    names = {name.lower() for name, _ in headers}
    if "redirect" in answer and "location" not in names:
        headers.append(["Location", answer["redirect"]])
    if answer.get("content_length", True) and "content-length" not in names:
        headers.append(["Content-Length", str(len(piece) * repeat)])
    if "connection" not in names:
        headers.append(["Connection", "close"])
    head = f"{answer.get('version', 'HTTP/1.1')} {status} {reason}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    return head.encode("latin-1"), piece, repeat


def answer_bytes(answer):
    """(head bytes, body bytes) of a scripted answer."""
    head, piece, repeat = answer_parts(answer)
    return head, piece * repeat


def unsent_bytes(conn):
    buf = fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


def reset_connection(conn):
    """Ends the connection with a TCP reset once the peer's kernel has taken every byte."""
    deadline = time.monotonic() + 5
    while unsent_bytes(conn) > 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def stall(conn):
    """Sends nothing more and keeps the connection open until the peer gives up."""
    conn.settimeout(0.5)
    while not WORLD.stopping.is_set():
        try:
            if not conn.recv(65536):
                return
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except OSError:
            return


def trickle(conn, data, every_ms):
    """Sends data one byte at a time, every_ms apart."""
    for i in range(len(data)):
        if WORLD.stopping.is_set():
            return
        time.sleep(every_ms / 1000)
        conn.sendall(data[i:i + 1])


def answer(conn, answer):
    """Sends one scripted answer; returns whether TLS may end as it should, with
    close_notify: not after a reset or a stall, nor when the script asks for a bare close."""
    ends_cleanly = not answer.get("bare_close")
    delay = float(answer.get("delay", 0)) + float(answer.get("delay_ms", 0)) / 1000
    if delay > 0:
        time.sleep(delay)
    if answer.get("close"):
        return ends_cleanly
    if answer.get("stall"):
        stall(conn)
        return False
    if "raw" in answer or "raw_b64" in answer:
        raw = base64.b64decode(answer["raw_b64"]) if "raw_b64" in answer else answer["raw"].encode("latin-1")
        conn.sendall(raw)
        return ends_cleanly
    if "reset_after" in answer:
        head, body = answer_bytes(answer)
        conn.sendall(head + body[:int(answer["reset_after"])])
        reset_connection(conn)
        return False
    if "stall_after" in answer:
        head, body = answer_bytes(answer)
        conn.sendall(head + body[:int(answer["stall_after"])])
        stall(conn)
        return False
    if "trickle_ms" in answer:
        head, body = answer_bytes(answer)
        at_once = len(head) + int(answer["trickle_after"]) if "trickle_after" in answer else 0
        conn.sendall((head + body)[:at_once])
        trickle(conn, (head + body)[at_once:], float(answer["trickle_ms"]))
        return ends_cleanly
    # The body goes out as it is made, a block of about 1 MiB at a time.
    head, piece, repeat = answer_parts(answer)
    conn.sendall(head)
    per_block = max(1, (1 << 20) // max(1, len(piece)))
    sent = 0
    while piece and sent < repeat:
        count = min(per_block, repeat - sent)
        conn.sendall(piece * count)
        sent += count
    return ends_cleanly


def close_notify(conn):
    """Sends TLS's close_notify; the peer's own is not waited for."""
    conn.setblocking(False)
    deadline = time.monotonic() + 5
    while True:
        try:
            conn.unwrap()
            return
        except ssl.SSLWantReadError:
            return  # ours has gone out; OpenSSL now waits for the peer's
        except ssl.SSLWantWriteError:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([], [conn], [], left)
        except OSError:
            return


def serve_connection(conn, accepted, port, tls_context):
    sni = None
    resumed = False
    connection = WORLD.open_connection(port, tls_context is not None, accepted)
    try:
        conn.settimeout(60)
        if tls_context is not None:
            try:
                conn = tls_context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                return
            sni = getattr(conn, "world_sni", None)
            resumed = conn.session_reused
            WORLD.update(connection, sni=sni)
        conn.settimeout(None)
        raw, head, body, complete = read_request(conn)
        if not raw:
            return
        entry = {"time": time.time(), "port": port, "tls": tls_context is not None, "sni": sni,
                 "tls_resumed": resumed, "connection": connection["id"], "accepted": accepted,
                 "answered": None,
                 "raw_b64": base64.b64encode(raw).decode(), "complete": complete,
                 "method": "", "path": "", "version": "", "headers": [], "host": sni or "",
                 "body_b64": base64.b64encode(body).decode()}
        if head is not None:
            lines = head.split("\r\n")
            parts = lines[0].split(" ")
            entry["method"] = parts[0]
            entry["path"] = parts[1] if len(parts) > 1 else ""
            entry["version"] = parts[2] if len(parts) > 2 else ""
            entry["headers"] = parse_headers(lines[1:])
            host = header_value(entry["headers"], "Host")
            if host is not None:
                entry["host"] = strip_port(host).lower()
        WORLD.record(entry, connection)
        if not complete:
            return
        ends_cleanly = answer(conn, WORLD.answer_for(entry["host"], entry["path"]))
        WORLD.update(entry, answered=time.time())
        if ends_cleanly and tls_context is not None:
            close_notify(conn)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        WORLD.update(connection, closed=time.time())


def strip_port(host):
    if host.startswith("["):
        return host[:host.find("]") + 1]
    return host.rsplit(":", 1)[0] if ":" in host else host


def tls_context_for(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def make_tls_context(certs):
    """certs: {"default": [cert, key], "by_name": {name: [cert, key]}, "impostor": [cert, key]}"""
    default = tls_context_for(*certs["default"])
    by_name = {name.lower(): tls_context_for(*pair) for name, pair in certs.get("by_name", {}).items()}

    def choose(ssl_socket, server_name, _context):
        ssl_socket.world_sni = server_name
        if server_name and server_name.lower() in by_name:
            ssl_socket.context = by_name[server_name.lower()]
        return None

    default.sni_callback = choose
    return default


def listen(address, port, handler):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(128)

    def accept_loop():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=handler, args=(conn, time.time()), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


# --- control API --------------------------------------------------------------------------

class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, payload, content_type="application/json"):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode() if content_type == "application/json" else payload.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        with WORLD.lock:
            records = [dict(r) for r in WORLD.requests]
            connections = [dict(c) for c in WORLD.connections]
        if parts == ["ready"]:
            return self.reply(200, "ok\n", "text/plain")
        if parts == ["requests"]:
            return self.reply(200, records)
        if parts == ["connections"]:
            return self.reply(200, connections)
        if parts == ["requests", "count"]:
            return self.reply(200, f"{len(records)}\n", "text/plain")
        if len(parts) == 3 and parts[0] == "requests" and parts[1].isdigit() and int(parts[1]) < len(records):
            record = records[int(parts[1])]
            if parts[2] == "raw":
                return self.reply(200, base64.b64decode(record["raw_b64"]), "application/octet-stream")
            if parts[2] == "body":
                return self.reply(200, base64.b64decode(record["body_b64"]), "application/octet-stream")
            if parts[2] == "meta":
                keys = ("host", "port", "tls", "tls_resumed", "sni", "method", "path", "complete")
                text = "".join(f"{k}: {meta_text(record[k])}\n" for k in keys)
                return self.reply(200, text, "text/plain")
        self.reply(404, {"error": "unknown"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        payload = self.rfile.read(length)
        if self.path == "/reset":
            WORLD.reset()
            if HOSTS:
                HOSTS.reset()
            return self.reply(200, {"ok": True})
        if self.path in ("/map-host", "/unmap-host"):
            if not HOSTS:
                return self.reply(404, {"error": "this server has no hosts file"})
            try:
                mapping = json.loads(payload)
                if self.path == "/map-host":
                    HOSTS.map(mapping["name"], mapping.get("address", "127.0.0.1"))
                else:
                    HOSTS.unmap(mapping["name"])
            except (ValueError, KeyError, TypeError) as error:
                return self.reply(400, {"error": str(error)})
            return self.reply(200, {"ok": True})
        if self.path == "/script":
            try:
                scripted = json.loads(payload)
                WORLD.script(scripted["host"], scripted["path"], scripted["responses"])
            except (ValueError, KeyError, TypeError) as error:
                return self.reply(400, {"error": str(error)})
            return self.reply(200, {"ok": True})
        self.reply(404, {"error": "unknown"})


def meta_text(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    return "" if value is None else str(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True, help="JSON file: default and per-name certificates")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--control-port", type=int, default=81)
    parser.add_argument("--impostor-address", default="127.0.0.3",
                        help="where TLS on the HTTPS port presents the impostor certificate for every name")
    parser.add_argument("--hosts", help="the hosts file that names are mapped in; PATH.initial is its start")
    args = parser.parse_args()

    global HOSTS
    HOSTS = HostsFile(args.hosts) if args.hosts else None

    with open(args.certs) as f:
        certs = json.load(f)
    tls_context = make_tls_context(certs)
    listen(args.address, args.http_port, lambda c, t: serve_connection(c, t, args.http_port, None))
    listen(args.address, args.https_port, lambda c, t: serve_connection(c, t, args.https_port, tls_context))
    if "impostor" in certs:
        impostor_context = tls_context_for(*certs["impostor"])
        listen(args.impostor_address, args.https_port,
               lambda c, t: serve_connection(c, t, args.https_port, impostor_context))
    control = http.server.ThreadingHTTPServer((args.address, args.control_port), Control)
    control.daemon_threads = True
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        WORLD.stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
