#!/usr/bin/env python3
"""A loopback report receiver for the tests.

It listens on 127.0.0.1 (a free port, written to --port-file), logs every
request as one JSON line to --log and answers from --script: a comma-separated
list of answers used in order, the last one repeating. An answer is an HTTP
status or one of: slow (200 after --delay seconds), huge (200 with a 10 MiB
body), endless (200 with a chunked body that never ends), reset (close without
answering), garbage (a line that is no HTTP, then close). 302 redirects to
/followed on the receiver itself, which logs "followed": true when fetched.

Answers that break off once the status line is out:
  cut200, cut400      the status and headers announcing a 100000-byte body,
                      1000 bytes of it, then the connection is closed;
  stall200, stall400  the same start, then nothing more for 60 s on an open
                      connection;
  bighead             200 with one header line of 200 KiB.
Answers whole but framed otherwise: chunked (200 with a body in three chunks
and a trailer, the connection kept open), untilclose (200 with a body that
ends with the close, no length given) and close200 (200 with an empty body,
then the connection is closed as an idle one would be, without saying so).
drop reads the request and closes without answering, as reset does: on the
second request of a kept-alive connection that is a connection the server
closed under a client that reused it. flap answers 503 or 200 at random, from
a generator seeded with the receiver's pid.

Each log line is a JSON object: method, path, peer (the client's port),
headers, body (gunzipped when sent with Content-Encoding: gzip; base64 with
"body_base64": true when it is not UTF-8; "body_gzip_ok": false when it was
sent as gzip but does not decompress; "body_short": true when the client
closed before sending Content-Length bytes), status (the status answered, or the
name of the answer for reset, garbage, drop, cut*, stall*, bighead, chunked,
untilclose and close200) and at (time.time() when the request had been read
whole).
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import random
import signal
import ssl
import sys
import threading
import time

FOLLOWED_PATH = "/followed"
PARTIAL_LENGTH = 100000  # the body length announced by cut* and stall*
PARTIAL_SENT = 1000  # the bytes of it sent
STALL_SECONDS = 60
BIG_HEADER = 200 << 10
NAMED_ANSWERS = ("reset", "garbage", "drop", "cut200", "cut400", "stall200", "stall400", "bighead", "chunked",
                 "untilclose", "close200")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so clients can reuse connections

    def log_message(self, format, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        self.read_at = time.time()
        self.body_short = len(data) < length  # the client went away while sending
        self.gzip_ok = None
        if self.headers.get("Content-Encoding") == "gzip":
            try:
                self.gzip_ok = bool(data)  # an empty body is no gzip stream either
                data = gzip.decompress(data)
            except (OSError, EOFError):
                self.gzip_ok = False
        return data

    def record(self, body, answer, **extra):
        entry = {
            "method": self.command,
            "path": self.path,
            "peer": self.client_address[1],
            "headers": dict(self.headers.items()),
            "status": answer,
            "at": self.read_at,
        }
        if self.gzip_ok is False:
            entry["body_gzip_ok"] = False
        if self.body_short:
            entry["body_short"] = True
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = base64.b64encode(body).decode("ascii")
            entry["body_base64"] = True
        entry.update(extra)
        self.server.log(entry)

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_partial(self, status, stall):
        """A status line and headers, then only the first bytes of the announced body."""
        self.send_response(status)
        self.send_header("Content-Length", str(PARTIAL_LENGTH))
        self.end_headers()
        try:
            self.wfile.write(b"x" * PARTIAL_SENT)
            self.wfile.flush()
            if stall:
                time.sleep(STALL_SECONDS)
        except OSError:
            pass  # the client gave up first
        self.close_connection = True

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        body = self.read_body()
        if self.path == FOLLOWED_PATH:
            self.record(body, 200, followed=True)
            self.answer(200)
            return
        step = self.server.next_answer()
        if step == "flap":
            step = self.server.flap()
        status = int(step) if step.isdigit() else 200
        self.record(body, step if step in NAMED_ANSWERS else status)
        if step == "slow":
            time.sleep(self.server.delay)
            self.answer(200)
        elif step == "huge":
            self.answer(200, b"x" * (10 << 20))
        elif step == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass  # the client went away
            self.close_connection = True
        elif step in ("reset", "drop"):
            self.close_connection = True
        elif step in ("cut200", "cut400", "stall200", "stall400"):
            self.answer_partial(int(step[-3:]), step.startswith("stall"))
        elif step == "bighead":
            self.answer(200, headers=[("X-Padding", "x" * BIG_HEADER)])
        elif step == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: 1\r\n\r\n")
        elif step == "untilclose":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"a body that ends with the connection")
            self.close_connection = True
        elif step == "close200":
            self.answer(200)
            self.close_connection = True
        elif step == "garbage":
            self.wfile.write(b"HELLO\r\n\r\n")
            self.close_connection = True
        elif status in (301, 302, 303, 307, 308):
            scheme = "https" if self.server.tls else "http"
            location = "%s://127.0.0.1:%d%s" % (scheme, self.server.server_port, FOLLOWED_PATH)
            self.answer(status, headers=[("Location", location)])
        else:
            self.answer(status)


class Receiver(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", 0), Handler)
        self.script = [s.strip() for s in args.script.split(",")]
        self.delay = args.delay
        self.log_path = args.log
        self.count = 0
        self.lock = threading.Lock()
        self.random = random.Random(os.getpid())
        self.tls = None
        if args.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.tls[0], args.tls[1])

    def next_answer(self):
        with self.lock:
            step = self.script[min(self.count, len(self.script) - 1)]
            self.count += 1
            return step

    def flap(self):
        with self.lock:
            return self.random.choice(("503", "200"))

    def log(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never completes it can't block the others.
        if self.tls:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are what some tests do


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", default="200")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--delay", type=float, default=1.0)
    args = parser.parse_args()

    server = Receiver(args)
    open(args.log, "a").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_port)
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
