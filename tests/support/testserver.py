#!/usr/bin/python3
"""Scriptable HTTPS server for the launcher's tests.

It answers each path with a scripted Route (status, body, delays, a body cut
short, a connection that never answers, ...) and records every request as it
arrived on the wire.

Certificates come from a throwaway CA made with the openssl command line.
"""

import argparse
import atexit
import base64
import http
import ipaddress
import mimetypes
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HOST = "127.0.0.1"
AUTO = "auto"
MAX_HEAD = 64 * 1024
FILE_PIECE = 1024 * 1024

# --------------------------------------------------------------------------
# Certificates


@dataclass(frozen=True)
class Ca:
    name: str
    cert: str  # PEM path
    key: str


@dataclass(frozen=True)
class Leaf:
    cert: str  # PEM path
    key: str
    ca: Ca


def _openssl(*args, cwd):
    subprocess.run(("openssl",) + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


_EC = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")


def make_ca(workdir, name):
    """A self-signed CA (EC P-256, valid a few days) in workdir/<name>-ca.*."""
    os.makedirs(workdir, exist_ok=True)
    cert = os.path.join(workdir, name + "-ca.pem")
    key = os.path.join(workdir, name + "-ca.key")
    _openssl("req", "-x509", "-new", *_EC, "-keyout", key, "-out", cert,
             "-days", "7", "-subj", "/CN=" + name + " test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=workdir)
    return Ca(name, cert, key)


def _san(hosts):
    names = []
    for host in hosts:
        try:
            ipaddress.ip_address(host)
            names.append("IP:" + host)
        except ValueError:
            names.append("DNS:" + host)
    return ",".join(names)


def make_leaf(ca, workdir, hosts=("localhost", "127.0.0.1")):
    """A server certificate for hosts, signed by ca."""
    base = os.path.join(workdir, "%s-leaf-%s" % (ca.name, secrets.token_hex(3)))
    ext = base + ".ext"
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + _san(hosts) + "\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    _openssl("req", "-new", *_EC, "-keyout", base + ".key", "-out", base + ".csr",
             "-subj", "/CN=" + hosts[0], cwd=workdir)
    _openssl("x509", "-req", "-in", base + ".csr", "-CA", ca.cert, "-CAkey", ca.key,
             "-set_serial", "0x" + secrets.token_hex(8), "-days", "7",
             "-extfile", ext, "-out", base + ".pem", cwd=workdir)
    return Leaf(base + ".pem", base + ".key", ca)


_pki_lock = threading.Lock()
_pki_cache = {}
_pki_dir = None


def _cached_leaf(name):
    # One CA + leaf per name and process: key generation is the slow part.
    global _pki_dir
    with _pki_lock:
        if name not in _pki_cache:
            if _pki_dir is None:
                _pki_dir = tempfile.mkdtemp(prefix="launcher-pki-")
                atexit.register(shutil.rmtree, _pki_dir, True)
            ca = make_ca(_pki_dir, name)
            _pki_cache[name] = make_leaf(ca, _pki_dir)
        return _pki_cache[name]


def default_leaf():
    """The server certificate that tests trust (its CA is leaf.ca)."""
    return _cached_leaf("tallyframe")


def other_leaf():
    """A certificate from an unrelated CA that no test client trusts."""
    return _cached_leaf("unrelated")


def client_context(ca):
    """A verifying client context that trusts only ca (a Ca or a PEM path)."""
    ctx = ssl.create_default_context(cafile=getattr(ca, "cert", ca))
    return ctx


# --------------------------------------------------------------------------
# Routes


@dataclass
class Route:
    """What the server answers for one path.

    The payload is body, then the file body_file (sent in pieces, so a large
    sparse file is served cheaply), then chunks [(delay_seconds, bytes), ...].
    content_length: AUTO (size of the payload), an int (sent as is) or None
    (no header; the connection is closed to end the body).
    close_after: cut the payload after that many bytes and close.
    silent: never answer; hold the connection until the server stops.
    location: for 3xx, AUTO points to "/redirected" + path on this server.
    """
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    delay_before_headers: float = 0.0
    chunks: list = field(default_factory=list)
    silent: bool = False
    close_after: int = None
    content_length: object = AUTO
    chunked: bool = False
    location: object = AUTO
    close: bool = False
    reason: str = None
    body_file: str = None

    def __post_init__(self):
        if isinstance(self.headers, dict):
            self.headers = list(self.headers.items())
        self.headers = [tuple(h) for h in self.headers]
        self.chunks = [(float(d), bytes(b)) for d, b in self.chunks]

    def payload_size(self):
        file_size = os.path.getsize(self.body_file) if self.body_file else 0
        return len(self.body) + file_size + sum(len(b) for _, b in self.chunks)

    def pieces(self):
        """The payload as (delay_seconds, bytes), the file read as it goes."""
        yield 0.0, self.body
        if self.body_file:
            with open(self.body_file, "rb") as f:
                for block in iter(lambda: f.read(FILE_PIECE), b""):
                    yield 0.0, block
        yield from self.chunks

    def to_json(self):
        d = dict(self.__dict__)
        d["body"] = base64.b64encode(self.body).decode()
        d["chunks"] = [[t, base64.b64encode(b).decode()] for t, b in self.chunks]
        return d

    @classmethod
    def from_json(cls, d):
        d = dict(d)
        d["body"] = base64.b64decode(d["body"])
        d["chunks"] = [(t, base64.b64decode(b)) for t, b in d["chunks"]]
        return cls(**d)


def routes_to_json(routes):
    """routes maps a path to a Route or to a list of Routes served in turn."""
    return {p: [r.to_json() for r in (v if isinstance(v, list) else [v])]
            for p, v in routes.items()}


def routes_from_json(data):
    return {p: [Route.from_json(r) for r in v] for p, v in data.items()}


NOT_FOUND = Route(404, b"not found\n")


# --------------------------------------------------------------------------
# Records


@dataclass
class Request:
    method: str
    path: str          # request target exactly as sent
    version: str
    headers: list      # [(name, value)] in order received
    time: float        # when the request line arrived
    connection: int    # serial number of the TCP connection
    body: bytes = b""

    def header(self, name):
        """First value of header name (case-insensitive), or None."""
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def to_json(self):
        d = dict(self.__dict__)
        d["body"] = base64.b64encode(self.body).decode()
        return d

    @classmethod
    def from_json(cls, d):
        d = dict(d)
        d["headers"] = [tuple(h) for h in d["headers"]]
        d["body"] = base64.b64decode(d["body"])
        return cls(**d)


class _Closed(Exception):
    """The peer went away or the server is stopping."""


# --------------------------------------------------------------------------
# Server


class TestServer:
    """HTTPS on 127.0.0.1; see the module docstring."""
    __test__ = False  # not a test case, whatever test collectors think of the name

    def __init__(self, routes=None, leaf=None, port=0, resolver=None):
        self._routes = {p: (v if isinstance(v, list) else [v])
                        for p, v in (routes or {}).items()}
        self._served = {}
        self._resolver = resolver
        self.leaf = leaf or default_leaf()
        self._want_port = port
        self.port = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._requests = []
        self._handshake_errors = []
        self._wakers = set()
        self._threads = []
        self._conn_count = 0
        self._listener = None
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(self.leaf.cert, self.leaf.key)
        self._ctx.set_alpn_protocols(["http/1.1"])

    # -- public --------------------------------------------------------

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((HOST, self._want_port))
        s.listen(64)
        s.settimeout(0.1)  # the accept loop polls the stop flag
        self._listener = s
        self.port = s.getsockname()[1]
        self._spawn(self._accept_loop)
        return self

    def stop(self):
        self._stop.set()
        with self._lock:
            wakers = list(self._wakers)
        for w in wakers:
            # A shutdown on a dup of the fd wakes a thread blocked in recv
            # or in the TLS handshake on the same socket.
            try:
                w.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 3
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))
        if self._listener:
            self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return "https://localhost:%d" % self.port

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def handshake_errors(self):
        """[(time, message)] for TLS handshakes that failed."""
        with self._lock:
            return list(self._handshake_errors)

    @property
    def connection_count(self):
        with self._lock:
            return self._conn_count

    def log_json(self):
        return {"requests": [r.to_json() for r in self.requests],
                "handshake_errors": self.handshake_errors}

    # -- connections ---------------------------------------------------

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self._lock:
            self._threads = [x for x in self._threads if x.is_alive()] + [t]
        t.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            with self._lock:
                self._conn_count += 1
                serial = self._conn_count
            self._spawn(self._handle, sock, serial)

    def _handle(self, sock, serial):
        waker = sock.dup()
        with self._lock:
            self._wakers.add(waker)
        try:
            if self._stop.is_set():
                return
            try:
                tls = self._ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if not self._stop.is_set():  # not the stop's own wake-up
                    with self._lock:
                        self._handshake_errors.append((time.time(), str(e)))
                return
            sock = tls
            self._serve_http(_Stream(tls, self._stop), serial)
        except (_Closed, OSError):
            pass
        finally:
            with self._lock:
                self._wakers.discard(waker)
            _close(sock)
            _close(waker)

    # -- HTTP ----------------------------------------------------------

    def _serve_http(self, stream, serial):
        while not self._stop.is_set():
            head, t = stream.read_head()
            if head is None:
                return
            method, target, version, headers = _parse_head(head)
            body = stream.read_exact(_content_length(headers))
            req = Request(method, target, version, headers, t, serial, body)
            with self._lock:
                self._requests.append(req)
            route = self._route_for(target)
            keep = self._respond(stream, req, route)
            if not keep or not _client_keeps_alive(req):
                return

    def _route_for(self, path):
        with self._lock:
            seq = self._routes.get(path)
            if seq:
                n = self._served.get(path, 0)
                self._served[path] = n + 1
                return seq[min(n, len(seq) - 1)]
        if self._resolver:
            found = self._resolver(path)
            if found is not None:
                return found
        return NOT_FOUND

    def _respond(self, stream, req, route):
        """Send route's answer; returns whether the connection may be reused."""
        if not _sleep(self._stop, route.delay_before_headers):
            return False
        if route.silent:
            self._stop.wait()
            return False
        closing = (route.close or route.close_after is not None
                   or route.content_length != AUTO or not _client_keeps_alive(req))
        stream.sendall(_response_head(route, req, closing))
        if _bodyless(route.status, req.method):
            return not closing
        budget = route.close_after
        for delay, data in route.pieces():
            if not _sleep(self._stop, delay):
                return False
            if budget is not None:
                data = data[:budget]
                budget -= len(data)
            if data:
                stream.sendall(b"%x\r\n%s\r\n" % (len(data), data) if route.chunked else data)
            if budget == 0:
                return False
        if route.chunked:
            stream.sendall(b"0\r\n\r\n")
        return not closing


def _response_head(route, req, closing):
    reason = route.reason or _reason(route.status)
    lines = ["HTTP/1.1 %d %s" % (route.status, reason)]
    names = {n.lower() for n, _ in route.headers}
    if route.chunked:
        lines.append("Transfer-Encoding: chunked")
    elif route.status in (204, 304) or 100 <= route.status < 200:
        pass
    elif route.content_length == AUTO:
        lines.append("Content-Length: %d" % route.payload_size())
    elif route.content_length is not None:
        lines.append("Content-Length: %d" % route.content_length)
    if 300 <= route.status < 400 and "location" not in names:
        location = "/redirected" + req.path if route.location == AUTO else route.location
        if location is not None:
            lines.append("Location: " + location)
    lines += ["%s: %s" % h for h in route.headers]
    if closing and "connection" not in names:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


def _bodyless(status, method):
    return method == "HEAD" or status in (204, 304) or 100 <= status < 200


def _client_keeps_alive(req):
    tokens = {t.strip().lower() for v in req.header_all("Connection") for t in v.split(",")}
    if "close" in tokens:
        return False
    return req.version != "HTTP/1.0" or "keep-alive" in tokens


def _content_length(headers):
    for n, v in headers:
        if n.lower() == "content-length":
            try:
                return max(0, int(v))
            except ValueError:
                return 0
    return 0


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    words = lines[0].split(" ")
    method, target, version = (words + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name, value.strip(" \t")))
    return method, target, version, headers


def _sleep(stop, seconds):
    """Wait seconds; False if the server is stopping."""
    return not (seconds > 0 and stop.wait(seconds)) and not stop.is_set()


def _close(sock):
    try:
        sock.close()
    except OSError:
        pass


class _Stream:
    """Buffered reads of request heads and bodies from one TLS connection."""

    def __init__(self, sock, stop):
        self.sock = sock
        self.stop = stop
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data or self.stop.is_set():
            raise _Closed()
        self.buf += data

    def read_head(self):
        t = time.time() if b"\r\n" in self.buf else None
        try:
            while b"\r\n\r\n" not in self.buf:
                if len(self.buf) > MAX_HEAD:
                    return None, None
                self._fill()
                if t is None and b"\r\n" in self.buf:
                    t = time.time()
        except (_Closed, ssl.SSLError, OSError):
            return None, None
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head, t

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def sendall(self, data):
        self.sock.sendall(data)


# --------------------------------------------------------------------------
# Command line: serve a folder (and optionally scripted routes)


def static_resolver(root):
    root = os.path.realpath(root)

    def resolve(path):
        rel = path.split("?", 1)[0].lstrip("/")
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            body = f.read()
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        return Route(200, body, [("Content-Type", ctype)])
    return resolve


def main(argv=None):
    p = argparse.ArgumentParser(description="HTTPS test server on 127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--root", help="folder served as is (the request path's"
                   " slashes are kept, so // maps to the same file as /)")
    p.add_argument("--routes", help="JSON file of scripted routes")
    p.add_argument("--cert", help="server certificate PEM (default: a fresh test CA)")
    p.add_argument("--key")
    args = p.parse_args(argv)
    if args.cert:
        leaf = Leaf(args.cert, args.key or args.cert, Ca("given", args.cert, ""))
    else:
        leaf = default_leaf()
        print("CA certificate:", leaf.ca.cert, flush=True)
    routes = {}
    if args.routes:
        import json
        with open(args.routes) as f:
            routes = routes_from_json(json.load(f))
    server = TestServer(routes, leaf, args.port,
                        static_resolver(args.root) if args.root else None).start()
    print("serving https://localhost:%d/" % server.port, flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    try:
        while not stop.wait(1):
            pass
    finally:
        server.stop()
        for r in server.requests:
            print(r.method, r.path, file=sys.stderr)


if __name__ == "__main__":
    main()
