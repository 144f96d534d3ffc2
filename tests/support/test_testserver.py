#!/usr/bin/python3
"""Checks of the HTTPS test server with verifying clients that trust its CA."""

import http.client
import os
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testserver as ts  # noqa: E402

LEAF = ts.default_leaf()


def tls_socket(port, ca=LEAF.ca, host="localhost", timeout=5):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ts.client_context(ca).wrap_socket(raw, server_hostname=host)


def read_until_closed(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class ServerCase(unittest.TestCase):
    routes = {}

    def setUp(self):
        self.server = ts.TestServer(self.routes, LEAF).start()
        self.addCleanup(self.server.stop)

    def connection(self, timeout=5):
        c = http.client.HTTPSConnection("localhost", self.server.port, timeout=timeout,
                                        context=ts.client_context(LEAF.ca))
        self.addCleanup(c.close)
        return c

    def get(self, path, conn=None):
        conn = conn or self.connection()
        conn.request("GET", path)
        r = conn.getresponse()
        return r, r.read()


class Responses(ServerCase):
    routes = {
        "/ok": ts.Route(200, b"five\n", {"X-Extra": "yes"}),
        "/err": ts.Route(500, b"boom"),
        "/eof": ts.Route(200, b"no length", content_length=None),
        "/te": ts.Route(200, b"ab", chunks=[(0, b"cd")], chunked=True),
        "/seq": [ts.Route(200, b"first"), ts.Route(200, b"then")],
        "/jump": ts.Route(302, location="/elsewhere"),
    }
    routes.update({"/r%d" % s: ts.Route(s) for s in range(300, 310)})

    def test_status_and_body_table(self):
        cases = [("/ok", 200, b"five\n"), ("/err", 500, b"boom"), ("/missing", 404, b"not found\n"),
                 ("/eof", 200, b"no length"), ("/te", 200, b"abcd"),
                 ("/seq", 200, b"first"), ("/seq", 200, b"then"), ("/seq", 200, b"then")]
        for path, status, body in cases:
            with self.subTest(path=path):
                r, data = self.get(path)
                self.assertEqual((r.status, data), (status, body))
        r, _ = self.get("/ok")
        self.assertEqual(r.getheader("X-Extra"), "yes")
        self.assertEqual(r.getheader("Content-Length"), "5")

    def test_redirects_point_back_to_this_server(self):
        conn = self.connection()
        for status in range(300, 310):
            with self.subTest(status=status):
                r, _ = self.get("/r%d" % status, conn)
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Location"), "/redirected/r%d" % status)
        r, _ = self.get("/jump", conn)
        self.assertEqual(r.getheader("Location"), "/elsewhere")

    def test_route_survives_json_round_trip(self):
        route = ts.Route(206, b"\x00\xff", [("A", "1"), ("A", "2")], 0.5,
                         [(0.25, b"\x01")], close_after=1)
        back = ts.routes_from_json(ts.routes_to_json({"/x": route}))
        self.assertEqual(back, {"/x": [route]})


class FileBody(ServerCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="testserver-")
        self.addCleanup(shutil.rmtree, tmp, True)
        path = os.path.join(tmp, "body")
        # More than one piece of the file, and not a whole number of pieces.
        self.content = bytes(range(256)) * (ts.FILE_PIECE // 256 * 2 + 3)
        with open(path, "wb") as f:
            f.write(self.content)
        self.routes = {"/file": ts.Route(200, b"head:", body_file=path, chunks=[(0, b":tail")]),
                       "/cut": ts.Route(200, body_file=path, close_after=ts.FILE_PIECE + 5)}
        super().setUp()

    def test_file_between_body_and_chunks(self):
        r, data = self.get("/file")
        self.assertEqual(data, b"head:" + self.content + b":tail")
        self.assertEqual(int(r.getheader("Content-Length")), len(data))

        conn = self.connection()
        conn.request("GET", "/cut")
        with self.assertRaises(http.client.IncompleteRead) as cm:
            conn.getresponse().read()
        self.assertEqual(cm.exception.partial, self.content[:ts.FILE_PIECE + 5])


class Timing(ServerCase):
    routes = {
        "/slow": ts.Route(200, b"x", delay_before_headers=0.3),
        "/drip": ts.Route(200, b"a", chunks=[(0.3, b"bb"), (0.2, b"ccc")]),
        "/cut": ts.Route(200, b"0123456789", close_after=4),
        "/hang": ts.Route(silent=True),
    }

    def test_delay_before_headers(self):
        t = time.monotonic()
        r, body = self.get("/slow")
        self.assertGreaterEqual(time.monotonic() - t, 0.29)
        self.assertEqual(body, b"x")

    def test_chunks_arrive_after_their_delays(self):
        s = tls_socket(self.server.port)
        self.addCleanup(s.close)
        s.sendall(b"GET /drip HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        arrivals, data = [], b""
        start = time.monotonic()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            arrivals.append((time.monotonic() - start, len(data)))
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 6", head)
        self.assertEqual(body, b"abbccc")
        whole = next(t for t, n in arrivals if n == len(data))
        self.assertGreaterEqual(whole, 0.49)

    def test_close_after_cuts_the_body(self):
        r = self.connection()
        r.request("GET", "/cut")
        resp = r.getresponse()
        self.assertEqual(resp.getheader("Content-Length"), "10")
        with self.assertRaises(http.client.IncompleteRead) as cm:
            resp.read()
        self.assertEqual(cm.exception.partial, b"0123")

    def test_silent_holds_the_connection_and_stop_does_not_hang(self):
        conn = self.connection(timeout=0.3)
        conn.request("GET", "/hang")
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        t = time.monotonic()
        self.server.stop()
        self.assertLess(time.monotonic() - t, 2.5)  # stop() gives threads 3 s
        self.assertEqual([r.path for r in self.server.requests], ["/hang"])


class Connections(ServerCase):
    routes = {"/a": ts.Route(200, b"A"), "/b": ts.Route(200, b"B")}

    def test_keep_alive_serves_two_requests_on_one_connection(self):
        conn = self.connection()
        self.assertEqual(self.get("/a", conn)[1], b"A")
        self.assertEqual(self.get("/b", conn)[1], b"B")
        self.assertEqual([r.connection for r in self.server.requests], [1, 1])
        self.assertEqual(self.server.connection_count, 1)

    def test_connection_close_is_honoured(self):
        s = tls_socket(self.server.port)
        self.addCleanup(s.close)
        s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_until_closed(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"\r\nConnection: close\r\n", data)
        self.assertTrue(data.endswith(b"\r\n\r\nA"))

    def test_request_log_keeps_raw_target_and_header_order(self):
        s = tls_socket(self.server.port)
        self.addCleanup(s.close)
        before = time.time()
        s.sendall(b"GET /Downloads//a?q=1 HTTP/1.1\r\nHost: localhost\r\nX-B: 1\r\n"
                  b"user-agent: first\r\nX-B:  3\r\nConnection: close\r\n\r\n")
        read_until_closed(s)
        (req,) = self.server.requests
        self.assertEqual((req.method, req.path, req.version), ("GET", "/Downloads//a?q=1", "HTTP/1.1"))
        self.assertEqual(req.headers, [("Host", "localhost"), ("X-B", "1"), ("user-agent", "first"),
                                       ("X-B", "3"), ("Connection", "close")])
        self.assertEqual(req.header("User-Agent"), "first")
        self.assertEqual(req.header_all("x-b"), ["1", "3"])
        self.assertTrue(before <= req.time <= time.time())

    def test_certificate_verification(self):
        with self.subTest("IP address in the certificate"):
            s = tls_socket(self.server.port, host="127.0.0.1")
            s.close()
        with self.subTest("client trusting only another CA"):
            with self.assertRaises(ssl.SSLCertVerificationError):
                tls_socket(self.server.port, ca=ts.other_leaf().ca)
            deadline = time.monotonic() + 2
            while not self.server.handshake_errors and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(self.server.handshake_errors), 1)
            self.assertEqual(self.server.requests, [])


if __name__ == "__main__":
    unittest.main()
