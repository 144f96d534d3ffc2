#!/usr/bin/python3
"""Local HTTPS download server for trying out and measuring the launcher.

Serves the regular files under one folder over TLS on 127.0.0.1, with
HTTP/1.1 keep-alive and a Content-Length on every answer. Repeated slashes in
a path count as one (the launcher asks for ".../win//Tallyframe.exe"), and
nothing outside the folder can be reached: no "..", no symbolic link that
leads out, no folder listings.

Each request gets one log line, written when its answer is sent:
    <local time> <client> "<request line>" <status> <bytes> start=<epoch> end=<epoch>
start is when the request line arrived, end when the last byte was handed
to the socket; the benchmark reads both.

Python standard library only.
"""

import argparse
import datetime
import errno
import http.server
import os
import posixpath
import re
import shutil
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"  # loopback only, never another address
CHUNK = 1 << 20      # bytes per write of a file body
IDLE_SECONDS = 30    # a kept-alive connection with no request for this long is closed

CONTENT_TYPES = {".txt": "text/plain; charset=utf-8", ".html": "text/html; charset=utf-8"}


class Log:
    """One line per event, to a file or stderr, safe across handler threads."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def write(self, text):
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
        with self.lock:
            self.stream.write(f"{stamp} {text}\n")
            self.stream.flush()


def resolve(root, raw_path):
    """The file that raw_path names under root, or None when there is none.

    root is a real path (symbolic links resolved)."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(raw_path).path, errors="strict")
    if "\0" in path or "\\" in path:
        return None
    segments = [segment for segment in re.split(r"/+", path) if segment]
    if any(segment in (".", "..") for segment in segments):
        return None
    candidate = os.path.realpath(os.path.join(root, *segments))
    # A symbolic link inside the folder may still point out of it.
    if os.path.commonpath([root, candidate]) != root or not os.path.isfile(candidate):
        return None
    return candidate


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive unless the client asks to close
    server_version = "TallyframeDownloads/1.0"
    sys_version = ""
    timeout = IDLE_SECONDS

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def parse_request(self):
        self.started = time.time()
        self.sent = 0
        return super().parse_request()

    def answer(self, send_body):
        try:
            path = resolve(self.server.root, self.path)
        except UnicodeDecodeError:
            path = None
        if path is None:
            self.answer_text(404, "not found\n", send_body)
            return
        try:
            body = open(path, "rb")
        except OSError:
            self.answer_text(404, "not found\n", send_body)
            return
        with body:
            size = os.fstat(body.fileno()).st_size
            ext = posixpath.splitext(path)[1].lower()
            self.send_response(200)
            self.send_header("Content-Type", CONTENT_TYPES.get(ext, "application/octet-stream"))
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            if send_body:
                shutil.copyfileobj(body, self.wfile, CHUNK)
                self.sent = size
        self.log_answer(200, self.sent)

    def answer_text(self, status, text, send_body):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)
        self.log_answer(status, len(data) if send_body else 0)

    # BaseHTTPRequestHandler logs from send_response, before the body; this
    # server logs once an answer is complete, with its times.
    def log_request(self, code="-", size="-"):
        pass

    def log_answer(self, code, size):
        started = getattr(self, "started", time.time())
        self.server.log.write(
            f'{self.client_address[0]} "{self.requestline}" {code} {size} '
            f"start={started:.6f} end={time.time():.6f}")

    def log_message(self, format, *args):
        self.server.log.write(f"{self.client_address[0]} {format % args}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, root, tls, log):
        self.root = os.path.realpath(root)
        self.tls = tls
        self.log = log
        super().__init__((HOST, port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so one slow or
        # failing client never holds up the others.
        request.settimeout(IDLE_SECONDS)
        # Headers and body go out in separate writes; without this the body of
        # a small answer waits for the client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log.write(f"{client_address[0]} TLS handshake failed: {error}")
            request.close()
            return
        try:
            super().finish_request(conn, client_address)
        except (ConnectionError, ssl.SSLError, socket.timeout) as error:
            self.log.write(f"{client_address[0]} connection ended: {error}")

    def handle_error(self, request, client_address):
        self.log.write(f"{client_address[0]} error: {sys.exc_info()[1]!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--log", help="append the log here instead of stderr")
    args = parser.parse_args()

    if not os.path.isdir(args.root):
        sys.exit(f"download-server: no such folder: {args.root}")
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)

    log = Log(open(args.log, "a", buffering=1) if args.log else sys.stderr)
    try:
        server = Server(args.port, args.root, tls, log)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            log.write(f"error: {HOST}:{args.port} is already in use by another program")
        else:
            log.write(f"error: cannot listen on {HOST}:{args.port}: {error.strerror}")
        sys.exit(2)

    # Stopping by signal still closes the socket and logs the end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log.write(f"serving {server.root} at https://localhost:{args.port}/ (pid {os.getpid()})")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        log.write("stopped")


if __name__ == "__main__":
    main()
