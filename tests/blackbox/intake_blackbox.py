#!/usr/bin/env python3
"""Black-box tests of the daemon's intake against the real binary and a stub
backend on loopback: nothing clients handed over is lost at SIGTERM (socket
connections in the backlog or half read, datagrams in the receive queue), the
socket's message size cap, and source excerpts only from files the client
could read itself.

Usage: intake_blackbox.py /path/to/ombrexa-daemon [test-name-substring]
Every wait is bounded; the script ends with "N passed, N failed".
"""

import base64
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from daemon_test_support import LoopbackHttpServer, free_port, poll_until, read_text, run_tests  # noqa: E402

DAEMON = None
WAIT_SECONDS = 30  # upper bound of every wait for a log line, a report or an exit
KEY = "intake-test-key"
REPORT = "/api/performance/multipart"


def decode_report(headers, raw):
    """The JSON parts of a multipart report by field name (gzip+base64 except metadata)."""
    ctype = headers.get("Content-Type", "")
    boundary = ctype.split("boundary=", 1)[1].encode()
    fields = {}
    for chunk in raw.split(b"--" + boundary)[1:-1]:
        head, _, data = chunk.partition(b"\r\n\r\n")
        data = data[:-2]
        name = re.search(rb'name="([^"]*)"', head).group(1).decode()
        if name != "metadata":
            data = gzip.decompress(base64.b64decode(data))
        fields[name] = json.loads(data)
    return fields


class Backend(LoopbackHttpServer):
    """GET /api/config answers the key-hash algorithm; the first report is answered
    with `first_answer`, later ones with an empty configuration; reports are kept
    decoded, other POSTs answered "{}"."""

    def __init__(self, first_answer=None):
        self.reports = []
        self.cond = threading.Condition()
        self.first_answer = first_answer or {"ok": True, "config": {}}
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self._answer(json.dumps({"key_hash_algorithm": "sha256"}).encode())

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                answer = {}
                if self.path == REPORT:
                    with backend.cond:
                        answer = backend.first_answer if not backend.reports else {
                            "ok": True, "config": {}}
                        backend.reports.append((decode_report(self.headers, raw), raw))
                        backend.cond.notify_all()
                self._answer(json.dumps(answer).encode())

        LoopbackHttpServer.__init__(self, Handler)

    def wait_reports(self, count):
        deadline = time.monotonic() + WAIT_SECONDS
        with self.cond:
            while len(self.reports) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("waited for %d reports, got %d" % (count, len(self.reports)))
                self.cond.wait(left)
            return list(self.reports)


def requests_of(fields, prefix):
    """Requests counted in one report for the operations whose names start with `prefix`."""
    total = 0
    for app in (v for k, v in fields.items() if k != "metadata"):
        for per_key in app.values():
            for service in (per_key.get("services") or {}).values():
                for name, op in (service.get("operations") or {}).items():
                    if name.startswith(prefix):
                        total += op["requests"]
    return total


STARTED = []  # every daemon of the running test; killed when the test ends


class Daemon:
    """The daemon with its Unix socket, UDP port and log in `tmp`."""

    def __init__(self, tmp, backend, extra=()):
        self.sock = os.path.join(tmp, "d.sock")
        self.log = os.path.join(tmp, "d.log")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        args = [DAEMON, "-server", backend.url, "-udp", "127.0.0.1:%d" % self.udp_port,
                "-address", self.sock, "-log", self.log] + list(extra)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        STARTED.append(self.proc)
        for text in ("Listening for UDP connections", "Listening for Unix Socket connections"):
            if not poll_until(lambda: text in read_text(self.log), WAIT_SECONDS, self.proc, 0.02):
                raise AssertionError("%r not in log:\n%s" % (text, read_text(self.log)))
        self.udp_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def udp(self, msg):
        self.udp_out.sendto(json.dumps(msg).encode(), ("127.0.0.1", self.udp_port))

    def send(self, data):
        """One message per connection, as the PHP Client does."""
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(WAIT_SECONDS)
        try:
            c.connect(self.sock)
            c.sendall(data)
        finally:
            c.close()

    def prime(self, backend):
        """One measurement and its early report; later data waits for a timer or the
        last report."""
        self.udp({"apiKey": KEY, "op": "/prime", "wt": 3, "mem": 1})
        backend.wait_reports(1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon did not end after SIGTERM; log:\n" + read_text(self.log))


def trace_message(i, op="/t"):
    """A trace of about 4 KB: a root span and 20 SQL spans."""
    spans = [{"n": "php", "b": [0], "e": [20000], "a": {"mem": "1000"}, "i": 0}]
    for s in range(20):
        spans.append({"n": "sql", "b": [100 + s], "e": [200 + s], "i": s + 1,
                      "a": {"sql": "SELECT id, name FROM users WHERE id = %d AND x = 'y'" % s}})
    return json.dumps({"type": "trace", "payload": {"id": i, "apiKey": KEY, "tx": op,
                                                   "spans": spans}}).encode()


def udp_drops(port):
    """The kernel's drop count of the UDP socket bound to 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want:
                return int(cols[-1])
    raise AssertionError("no UDP socket on port %d" % port)


# --- Tests -------------------------------------------------------------------

def test_socket_traces_sent_right_before_sigterm_are_all_reported(tmp):
    backend = Backend()
    try:
        d = Daemon(tmp, backend)
        d.prime(backend)
        threads, per_thread, burst = 2, 400, 150
        errors = []

        def client(t):
            try:
                base = t * (per_thread + burst)
                for i in range(per_thread):
                    d.send(trace_message(base + i))
                # The last ones all at once, as busy PHP workers do: they wait in
                # the listen backlog when the stop begins.
                conns = []
                for i in range(burst):
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    c.settimeout(WAIT_SECONDS)
                    c.connect(d.sock)
                    c.sendall(trace_message(base + per_thread + i))
                    conns.append(c)
                for c in conns:
                    c.close()
            except Exception as e:  # reported by the main thread
                errors.append(e)

        workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(WAIT_SECONDS)
        assert not errors, errors
        # SIGTERM right after the last write: connections may still wait in the
        # listen backlog or be half read.
        assert d.stop() == 0, read_text(d.log)
        reports = backend.reports
        got = sum(requests_of(f, "/t") for f, _ in reports)
        want = threads * (per_thread + burst)
        assert got == want, (got, want, read_text(d.log)[-3000:])
    finally:
        backend.close()


def test_udp_blast_right_before_sigterm_loses_only_kernel_drops(tmp):
    backend = Backend()
    try:
        d = Daemon(tmp, backend)
        d.prime(backend)
        # Two sender processes outrun the reader on a small host, so datagrams
        # still wait in the receive queue when the signal comes.
        senders, per_sender = 2, 40000
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "p=sys.argv[2].encode()\n"
                  "for _ in range(int(sys.argv[1])): s.sendto(p,('127.0.0.1',%d))\n" % d.udp_port)
        payload = json.dumps({"apiKey": KEY, "op": "/u", "wt": 5, "mem": 7})
        procs = [subprocess.Popen([sys.executable, "-c", script, str(per_sender), payload])
                 for _ in range(senders)]
        for p in procs:
            assert p.wait(WAIT_SECONDS) == 0
        sent = senders * per_sender
        drops = udp_drops(d.udp_port)
        assert d.stop() == 0, read_text(d.log)
        got = sum(requests_of(f, "/u") for f, _ in backend.reports)
        assert got == sent - drops, (got, sent, drops)
    finally:
        backend.close()


def test_message_over_the_size_cap_is_closed_and_the_daemon_goes_on(tmp):
    backend = Backend()
    try:
        d = Daemon(tmp, backend)
        d.prime(backend)
        # 65 MiB of one unfinished string: past the 64 MiB cap.
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(WAIT_SECONDS)
        c.connect(d.sock)
        head = b'{"type":"error","payload":{"op":"'
        chunk = b"x" * (1 << 20)
        closed = False
        try:
            c.sendall(head)
            for _ in range(65):
                c.sendall(chunk)
            # The daemon closes the connection: end of stream, or a reset.
            closed = c.recv(16) == b""
        except (BrokenPipeError, ConnectionResetError):
            closed = True
        finally:
            c.close()
        assert closed, "the daemon kept reading past the cap"
        d.send(trace_message(1, "/after"))
        assert d.stop() == 0, read_text(d.log)
        assert sum(requests_of(f, "/after") for f, _ in backend.reports) == 1
    finally:
        backend.close()


def run_as_nobody(fn):
    """Runs fn() in a child process with the uid and gid of "nobody"; True on success."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            fn()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_source_excerpts_only_from_files_the_client_could_read(tmp):
    if os.geteuid() != 0:
        print("  (skipped: needs root to send as another user)")
        return
    first = {"ok": True, "rev": 7, "rateLimit": 60, "key_hash_algorithm": "sha256",
             "submit_interval": 60,
             "config": {KEY: {"errors": True, "errorsCode": True, "realtime": True,
                              "tx_details": True, "num_keep_traces": 2, "traces_batch": 25,
                              "num_max_spans": 1510, "max_num_stacktraces": 5}}}
    backend = Backend(first)
    srcdir = tempfile.mkdtemp(prefix="omb-src-", dir="/tmp")
    try:
        os.chmod(srcdir, 0o755)
        public = os.path.join(srcdir, "public.php")
        secret = os.path.join(srcdir, "secret.php")
        with open(public, "w") as f:
            f.write("<?php\nPUBLIC_LINE_ONE();\nPUBLIC_LINE_TWO();\n")
        with open(secret, "w") as f:
            f.write("<?php\nSECRET_LINE_ONE();\nSECRET_LINE_TWO();\n")
        os.chmod(public, 0o644)
        os.chmod(secret, 0o600)
        os.chown(secret, 0, 0)

        os.chmod(tmp, 0o755)  # the other user must reach the socket
        d = Daemon(tmp, backend, ["-debug"])
        d.prime(backend)
        if not poll_until(lambda: "Updating configuration for " in read_text(d.log),
                          WAIT_SECONDS, d.proc, 0.05):
            raise AssertionError("configuration not applied:\n" + read_text(d.log))

        def message(op, own_file):
            return json.dumps({"type": "error", "payload": {
                "apiKey": KEY, "op": op, "error": {
                    "message": "boom\nStack trace:\n#0 %s(2): f()\n#1 {main}" % public,
                    "type": "RuntimeException", "file": own_file, "line": 3}}}).encode()

        # A local user names a private root file: no line of it may leave.
        assert run_as_nobody(lambda: d.send(message("/nobody", secret)))
        # The same user's readable sources keep their excerpts.
        assert run_as_nobody(lambda: d.send(message("/nobody-public", public)))
        if not poll_until(lambda: read_text(d.log).count("accepted error.") >= 2,
                          WAIT_SECONDS, d.proc, 0.05):
            raise AssertionError("errors not accepted:\n" + read_text(d.log))
        assert d.stop() == 0, read_text(d.log)
        raw = b"".join(gzip.decompress(base64.b64decode(m.group(1)))
                       for _, body in backend.reports
                       for m in re.finditer(rb"\r\n\r\n([A-Za-z0-9+/=]+)\r\n", body))
        assert b"PUBLIC_LINE_ONE" in raw, raw[:2000]
        assert b"SECRET_LINE" not in raw, "a private file's lines reached the backend"
    finally:
        backend.close()
        shutil.rmtree(srcdir, ignore_errors=True)


def main():
    return run_tests(globals(), STARTED)


if __name__ == "__main__":
    sys.exit(main())
