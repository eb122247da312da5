"""The test world itself: names, trust, scripted answers and the record of requests.

Run inside run-in-world.
"""

import os
import socket
import ssl
import subprocess
import time
import unittest

import delay_relay
import world

WEB = os.environ["HALVORN_WEB_HOST"]


def exchange(host, request, tls=True, port=None, read=True, context=None, session=None):
    """Sends raw request bytes; returns (answer bytes, error or None). A TLS connection
    that ends without close_notify gives an error (see bare_close). After a TLS exchange,
    exchange.last_session is its session, to resume with."""
    port = port or (443 if tls else 80)
    sock = socket.create_connection((host, port), timeout=10)
    if tls:
        if context is None:
            context = ssl.create_default_context()
            context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF  # some Pythons set it
        sock = context.wrap_socket(sock, server_hostname=host, session=session, suppress_ragged_eofs=False)
    data, error = b"", None
    try:
        sock.sendall(request)
        while read:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        error = e
    finally:
        if tls:
            exchange.last_session = sock.session
        sock.close()
    return data, error


def bare_close(error):
    """Whether an exchange's error says that TLS ended without close_notify, as OpenSSL
    3.0 tells it or as later releases do."""
    return isinstance(error, ssl.SSLEOFError) or getattr(error, "reason", None) == "UNEXPECTED_EOF_WHILE_READING"


class WorldTest(unittest.TestCase):
    def setUp(self):
        world.reset()

    def test_records_exact_bytes_and_answers_in_sequence(self):
        world.script(WEB, "/a", [{"status": 201, "body": "one", "headers": {"X-T": "1"}},
                                 {"status": 500, "reason": "Bad Day", "body_b64": "AAE="}])
        request = b"POST /a?q=1 HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\nContent-Length: 3\r\n\r\nxyz"
        answers = [exchange(WEB, request)[0] for _ in range(3)]
        self.assertEqual(answers[0], b"HTTP/1.1 201 Created\r\nX-T: 1\r\nContent-Length: 3\r\n"
                                     b"Connection: close\r\n\r\none")
        self.assertEqual(answers[1], b"HTTP/1.1 500 Bad Day\r\nContent-Length: 2\r\n"
                                     b"Connection: close\r\n\r\n\x00\x01")
        self.assertEqual(answers[2], answers[1])
        records = world.requests()
        self.assertEqual(len(records), 3)
        first = records[0]
        self.assertEqual((first.raw, first.body, first.method, first.path, first.host, first.port,
                          first.tls, first.sni), (request, b"xyz", "POST", "/a?q=1", WEB, 443, True, WEB))
        self.assertEqual(first.header("content-length"), "3")

    def test_default_answer_redirect_raw_and_reset(self):
        self.assertTrue(exchange(WEB, b"GET /none HTTP/1.0\r\n\r\n", tls=False)[0].startswith(
            b"HTTP/1.1 404 Not Found\r\n"))
        world.script("*", "/r", [{"redirect": "/to", "status": 307}])
        world.script(WEB, "/raw", [{"raw": "garbage"}])
        self.assertIn(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /to\r\n",
                      exchange("localhost", b"GET /r HTTP/1.0\r\nHost: localhost\r\n\r\n")[0])
        self.assertEqual(exchange(WEB, b"GET /raw HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n")[0],
                         b"garbage")
        world.reset()
        self.assertEqual(world.requests(), [])

    def test_reset_after_delivers_the_bytes_then_a_reset(self):
        world.script(WEB, "/rst", [{"body": "0123456789", "reset_after": 4}])
        data, error = exchange(WEB, b"GET /rst HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n", tls=False)
        self.assertTrue(data.endswith(b"\r\n\r\n0123"), data)
        self.assertIsInstance(error, ConnectionResetError)

    def test_stall_and_close(self):
        world.script(WEB, "/stall", [{"stall": True}])
        world.script(WEB, "/close", [{"close": True}])
        sock = socket.create_connection((WEB, 80), timeout=1)
        sock.sendall(b"GET /stall HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n")
        with self.assertRaises(socket.timeout):
            sock.recv(1)
        sock.close()
        self.assertEqual(exchange(WEB, b"GET /close HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n",
                                  tls=False), (b"", None))

    def test_tls_ends_with_close_notify_unless_a_bare_close_is_scripted(self):
        request = b"GET /end HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n"
        cases = [({"body": "whole"}, b"whole", False),
                 ({"body": "to the end", "content_length": False}, b"to the end", False),
                 ({"raw": "garbage"}, b"garbage", False),
                 ({"close": True}, b"", False),
                 ({"body": "whole", "bare_close": True}, b"whole", True),
                 ({"raw": "garbage", "bare_close": True}, b"garbage", True),
                 ({"close": True, "bare_close": True}, b"", True)]
        for script, ending, bare in cases:
            with self.subTest(script=script):
                world.script(WEB, "/end", [script])
                data, error = exchange(WEB, request)
                self.assertTrue(data.endswith(ending), data)
                if bare:
                    self.assertTrue(bare_close(error), error)
                else:
                    self.assertIsNone(error)

    def test_trickle_sends_a_byte_at_a_time(self):
        world.script(WEB, "/slow", [{"body": "abcdef", "trickle_ms": 100, "trickle_after": 2}])
        world.script(WEB, "/slower", [{"status": 204, "trickle_ms": 10}])
        request = b"GET /slow HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n"
        started = time.monotonic()
        data, error = exchange(WEB, request, tls=False)
        self.assertIsNone(error)
        self.assertTrue(data.endswith(b"\r\n\r\nabcdef"), data)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)  # four bytes, one every 100 ms
        started = time.monotonic()
        data, error = exchange(WEB, request.replace(b"/slow", b"/slower"), tls=False)
        self.assertTrue(data.startswith(b"HTTP/1.1 204 No Content\r\n"), data)
        self.assertGreaterEqual(time.monotonic() - started, len(data) * 0.01)  # the head as well

    def test_record_tells_a_resumed_tls_session(self):
        context = ssl.create_default_context()
        request = b"GET / HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n"
        exchange(WEB, request, context=context)
        exchange(WEB, request, context=context, session=exchange.last_session)
        exchange(WEB, request, context=context)
        self.assertEqual([r.tls_resumed for r in world.requests()], [False, True, False])

    def test_connection_record(self):
        world.script(WEB, "/slow", [{"body": "late", "delay_ms": 300}])
        request = b"GET /slow HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n"
        exchange(WEB, request)
        # A connection that carries no request is listed as well, and its end.
        sock = ssl.create_default_context().wrap_socket(socket.create_connection((WEB, 443), timeout=10),
                                                        server_hostname=WEB)
        sock.close()
        exchange(WEB, request, tls=False)
        deadline = time.monotonic() + 5
        while any(c.closed is None for c in world.connections()) and time.monotonic() < deadline:
            time.sleep(0.02)
        first, bare, plain = world.connections()
        self.assertEqual([(c.port, c.tls, c.sni, c.requests) for c in (first, bare, plain)],
                         [(443, True, WEB, 1), (443, True, WEB, 0), (80, False, None, 1)])
        self.assertLess(first.id, bare.id)
        self.assertLess(bare.id, plain.id)
        one, two = world.requests()
        self.assertEqual((one.connection, two.connection), (first.id, plain.id))
        for record, connection in ((one, first), (two, plain)):
            self.assertEqual(record.accepted, connection.accepted)
            self.assertLessEqual(record.accepted, record.time)
            self.assertGreaterEqual(record.answered, record.time + 0.3)  # the scripted delay
            self.assertGreaterEqual(connection.closed, record.answered)
        self.assertLessEqual(bare.accepted, bare.closed)

    def test_delay_relay_holds_each_flight_and_counts_the_round_trips(self):
        request = b"GET /far HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n"
        rtt = 0.1
        with world.DelayRelay(rtt * 1000) as relay:
            relay.route(WEB)
            # TCP, then TLS 1.3 in one round trip or TLS 1.2 in two, then the request.
            for version, trips in ((ssl.TLSVersion.TLSv1_3, 3), (ssl.TLSVersion.TLSv1_2, 4)):
                with self.subTest(version=version):
                    context = ssl.create_default_context()
                    context.maximum_version = version
                    started = time.monotonic()
                    answer, error = exchange(WEB, request, context=context)
                    elapsed = time.monotonic() - started
                    self.assertIsNone(error)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 404 Not Found\r\n"), answer)
                    self.assertEqual(world.requests()[-1].raw, request)
                    time.sleep(0.2)  # the closing bytes reach the log
                    (found,) = relay.round_trips().values()
                    self.assertEqual(len(found), trips, found)
                    for start, end in found:
                        self.assertGreaterEqual(end - start, rtt - 0.002)
                    self.assertEqual(delay_relay.in_series(found, time.monotonic()), trips)
                    self.assertGreaterEqual(elapsed, trips * rtt - 0.002)

    def test_certificates_by_name(self):
        for name, reason in (("untrusted.quarrin.example", "unable to get local issuer certificate"),
                             ("expired.quarrin.example", "certificate has expired"),
                             ("wrongname.quarrin.example", "Hostname mismatch")):
            with self.subTest(name=name):
                with self.assertRaises(ssl.SSLCertVerificationError) as caught:
                    exchange(name, b"GET / HTTP/1.0\r\n\r\n")
                self.assertIn(reason, str(caught.exception))
        # The impostor answers for the deployment hosts with a certificate nobody vouches for.
        world.map_host(WEB, "127.0.0.3")
        with self.assertRaises(ssl.SSLCertVerificationError) as caught:
            exchange(WEB, b"GET / HTTP/1.0\r\n\r\n")
        self.assertIn("unable to get local issuer certificate", str(caught.exception))
        self.assertEqual(world.requests(), [])

    def test_names_unmapped_and_refused(self):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("refused.quarrin.example", 80), timeout=5)
        world.unmap_host(WEB)
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(WEB, 443)
        world.reset()
        self.assertEqual(socket.getaddrinfo(WEB, 443, socket.AF_INET)[0][4][0], "127.0.0.1")

    def test_nss_database_trusts_the_test_ca(self):
        listing = subprocess.run(["certutil", "-d", "sql:" + os.path.expanduser("~/.pki/nssdb"), "-L"],
                                 check=True, capture_output=True, text=True).stdout
        self.assertRegex(listing, r"Halvorn test world CA\s+C,,")

    def test_tinyproxy_tunnels_and_logs(self):
        before = len(world.proxy_log())
        sock = socket.create_connection(("127.0.0.1", 3128), timeout=10)
        sock.sendall(b"CONNECT " + WEB.encode() + b":443 HTTP/1.1\r\nHost: " + WEB.encode() + b":443\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += sock.recv(4096)
        # tinyproxy 1.10 answers HTTP/1.0, 1.11 HTTP/1.1 "Connection established".
        self.assertRegex(reply, rb"^HTTP/1\.[01] 200 ")
        tls = ssl.create_default_context().wrap_socket(sock, server_hostname=WEB)
        tls.sendall(b"GET /via HTTP/1.0\r\nHost: " + WEB.encode() + b"\r\n\r\n")
        self.assertTrue(tls.recv(4096).startswith(b"HTTP/1.1 404"))
        tls.close()
        self.assertEqual([r.path for r in world.wait_for_requests(1)], ["/via"])
        deadline = time.monotonic() + 5
        while "CONNECT " + WEB not in world.proxy_log()[before:] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("CONNECT " + WEB + ":443", world.proxy_log()[before:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
