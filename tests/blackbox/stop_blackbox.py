#!/usr/bin/env python3
"""Black-box tests of the daemon's signals and its bounded stop: a broken log
pipe, SIGHUP log rotation, and SIGTERM while the backend accepts requests and
never answers. The real binary runs against a stub backend on 127.0.0.1.

Usage: stop_blackbox.py /path/to/ombrexa-daemon [test-name-substring]
Every wait is bounded; the script ends with "N passed, N failed".
"""

import http.server
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from daemon_test_support import LoopbackHttpServer, free_port, poll_until, read_text, run_tests  # noqa: E402

DAEMON = None
WAIT_SECONDS = 20  # upper bound of every wait for a log line or a request
# From SIGTERM to the end of the process, whatever the backend does.
STOP_BOUND_SECONDS = 30
PERFORMANCE_PATH = "/api/performance/multipart"
KEY = "0123456789abcdef0123456789abcdef"


class StubBackend(LoopbackHttpServer):
    """GET /api/config answers {"key_hash_algorithm": "sha256"}. POSTs answer
    200 "{}", or, with `hang` set, are read and then never answered until the
    backend is closed (a backend that accepts and stalls)."""

    def __init__(self, hang=False):
        self.requests = []
        self.hang = hang
        self.release = threading.Event()
        self.lock = threading.Lock()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = json.dumps({"key_hash_algorithm": "sha256"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with stub.lock:
                    stub.requests.append((self.path, time.monotonic(), body))
                if stub.hang:
                    stub.release.wait(120)
                    return  # no answer at all; the connection just closes
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        LoopbackHttpServer.__init__(self, Handler)

    def posts(self, path=PERFORMANCE_PATH):
        with self.lock:
            return [r for r in self.requests if r[0] == path]

    def close(self):
        self.release.set()
        LoopbackHttpServer.close(self)


STARTED = []  # every daemon process of the running test; killed when it ends


class Daemon:
    """A daemon in its own temp dir with a PID file, a Unix socket and a UDP port.
    With `log` the log goes to d.log; otherwise stderr is a pipe read here."""

    def __init__(self, tmp, backend, extra=(), log=True):
        self.log = os.path.join(tmp, "d.log")
        self.pidfile = os.path.join(tmp, "d.pid")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        args = ["-server", backend.url, "-udp", "127.0.0.1:%d" % self.udp_port,
                "-address", os.path.join(tmp, "d.sock"), "-pidfile", self.pidfile]
        if log:
            args += ["-log", self.log]
        self.proc = subprocess.Popen([DAEMON] + args + list(extra), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        STARTED.append(self.proc)
        self.stderr = b""

    def text(self):
        return read_text(self.log)

    def read_stderr_until(self, text):
        """Reads the stderr pipe until `text` shows up (bounded)."""
        deadline = time.monotonic() + WAIT_SECONDS
        fd = self.proc.stderr.fileno()
        while text.encode() not in self.stderr:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not on stderr:\n%s" % (text, self.stderr.decode()))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError("stderr closed:\n%s" % self.stderr.decode())
                self.stderr += chunk

    def udp(self, payload):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(payload if isinstance(payload, bytes) else json.dumps(payload).encode(),
                     ("127.0.0.1", self.udp_port))
        finally:
            s.close()

    def stop(self, sig=signal.SIGTERM, bound=WAIT_SECONDS):
        """Sends `sig`; returns (exit status, seconds until the process ended)."""
        started = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=bound + 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("daemon did not end within %ds; log:\n%s" % (bound + 10, self.text()))
        return self.proc.returncode, time.monotonic() - started


def measure_until_reported(d, backend):
    """Sends a measurement every 0.2 s until the backend has a report: the
    listeners open a moment after "Collecting for", and the first measurement
    that arrives starts an early report."""
    def reported():
        if backend.posts():
            return True
        d.udp({"apiKey": KEY, "op": "/a", "wt": 3, "mem": 1})
        return False
    assert poll_until(reported, WAIT_SECONDS, d.proc, interval=0.2), \
        "no early report; exit status %r" % d.proc.poll()


def wait_for_log(d, text):
    if not poll_until(lambda: text in d.text(), WAIT_SECONDS, d.proc):
        raise AssertionError("%r not in log:\n%s" % (text, d.text()))


# --- Tests -------------------------------------------------------------------

def test_broken_stderr_pipe_neither_kills_nor_blocks_the_stop(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, ["-debug"], log=False)
        d.read_stderr_until("Collecting for ")
        d.proc.stderr.close()  # the reader goes away
        # Log lines into the broken pipe: an undecodable datagram and a
        # measurement ("accepted measurement" in debug mode).
        measure_until_reported(d, backend)
        d.udp(b"not json")
        time.sleep(0.3)
        assert d.proc.poll() is None, "daemon ended: %r" % d.proc.returncode
        reports_before = len(backend.posts())
        d.udp({"apiKey": KEY, "op": "/b", "wt": 3, "mem": 1})
        time.sleep(0.2)
        rc, _ = d.stop()
        assert rc == 0, rc
        assert not os.path.exists(d.pidfile), "PID file left after stop"
        assert len(backend.posts()) > reports_before, "no last report"
    finally:
        backend.close()


def test_hangup_reopens_the_log_after_a_rename(tmp):
    backend = StubBackend()
    try:
        # Dry run with debug: the last report's body goes to the sender's log,
        # which has a descriptor of its own on the same file.
        d = Daemon(tmp, backend, ["-dryrun", "-debug"])
        wait_for_log(d, "Collecting for ")
        os.rename(d.log, d.log + ".1")
        d.proc.send_signal(signal.SIGHUP)
        wait_for_log(d, "Reopened the log file on SIGHUP\n")
        d.proc.send_signal(signal.SIGHUP)  # twice in a row changes nothing more
        assert poll_until(lambda: d.text().count("Reopened the log file") == 2, WAIT_SECONDS,
                          d.proc), d.text()
        assert d.proc.poll() is None, "daemon ended on SIGHUP"
        rc, _ = d.stop()
        assert rc == 0, rc
        old, new = read_text(d.log + ".1"), d.text()
        assert "Collecting for " in old and "Caught signal" not in old, old
        assert "Caught signal terminated: shutting down.\n" in new, new
        assert "sender: " in new, new  # the sender's logger moved too
        assert "Collecting for " not in new, new
        assert not os.path.exists(d.pidfile), "PID file left after stop"
    finally:
        backend.close()


def test_hangup_without_log_file_is_ignored(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, log=False)
        d.read_stderr_until("Collecting for ")
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert d.proc.poll() is None, "daemon ended on SIGHUP"
        rc, _ = d.stop()
        assert rc == 0, rc
        d.stderr += d.proc.stderr.read()
        err = d.stderr.decode()
        assert "Reopened" not in err and "Caught signal terminated" in err, err
    finally:
        backend.close()


def test_stop_is_bounded_when_the_backend_never_answers(tmp):
    backend = StubBackend(hang=True)
    try:
        d = Daemon(tmp, backend)
        wait_for_log(d, "Collecting for ")
        # The first measurement starts an early report, which the backend takes
        # and never answers: a request in flight at the stop.
        measure_until_reported(d, backend)
        rc, took = d.stop(bound=STOP_BOUND_SECONDS)
        assert rc == 0, (rc, d.text())
        assert took <= STOP_BOUND_SECONDS, "stop took %.1fs:\n%s" % (took, d.text())
        assert not os.path.exists(d.pidfile), "PID file left after stop"
        text = d.text()
        assert "Abandoned the request to %s at the stop deadline" % PERFORMANCE_PATH in text, text
        # The last report was attempted too (and abandoned the same way).
        assert len(backend.posts()) >= 2 or "Could not send performance data" in text, text
    finally:
        backend.close()


def main():
    return run_tests(globals(), STARTED)


if __name__ == "__main__":
    sys.exit(main())
