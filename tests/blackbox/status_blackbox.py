#!/usr/bin/env python3
"""Black-box tests of the operator features of the daemon binary: the -status
endpoint (/healthz, /metrics in the Prometheus text format, its bounds) and the
systemd notifications (READY=1, STOPPING=1, WATCHDOG=1) read from a test
NOTIFY_SOCKET. The daemon talks to a stub backend on 127.0.0.1 only.

Usage: status_blackbox.py /path/to/ombrexa-daemon [test-name-substring]
Every wait is bounded; the script ends with "N passed, N failed".
"""

import http.server
import json
import math
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from daemon_test_support import LoopbackHttpServer, free_port, poll_until, read_text, run_tests  # noqa: E402

DAEMON = None
WAIT_SECONDS = 20  # upper bound of every wait for a log line, an answer or an exit
KEY = "status-test-key"


class StubBackend(LoopbackHttpServer):
    """GET /api/config answers 500 for the first `config_failures` calls, then a
    key-hash algorithm; POSTs answer 200 "{}" at once, or, once hold_posts() was
    called, only after release() (at most WAIT_SECONDS later)."""

    def __init__(self, config_failures=0):
        self.config_failures = config_failures
        self.lock = threading.Lock()
        self.posts = 0
        self.held = threading.Event()
        self.released = threading.Event()
        self.released.set()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with stub.lock:
                    fail = stub.config_failures > 0
                    if fail:
                        stub.config_failures -= 1
                body = json.dumps({"key_hash_algorithm": "sha256"}).encode()
                self.send_response(500 if fail else 200)
                self.send_header("Content-Length", "0" if fail else str(len(body)))
                self.end_headers()
                if not fail:
                    self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with stub.lock:
                    stub.posts += 1
                stub.held.set()
                stub.released.wait(WAIT_SECONDS)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        LoopbackHttpServer.__init__(self, Handler)

    def hold_posts(self):
        self.released.clear()

    def release(self):
        self.released.set()


STARTED = []  # every daemon process of the running test; killed when it ends


class Daemon:
    """The daemon in its own temp dir: log file, Unix stream socket, UDP port,
    and the status endpoint at `status` (host:port or a path)."""

    def __init__(self, tmp, backend, status=None, env=None, extra=()):
        self.log = os.path.join(tmp, "d.log")
        self.sock = os.path.join(tmp, "d.sock")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.status = status
        args = [DAEMON, "-server", backend.url, "-udp", "127.0.0.1:%d" % self.udp_port,
                "-address", self.sock, "-log", self.log] + list(extra)
        if status:
            args += ["-status", status]
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=full_env)
        STARTED.append(self.proc)

    def text(self):
        return read_text(self.log)

    def wait_log(self, needle):
        if not poll_until(lambda: needle in self.text(), WAIT_SECONDS, self.proc):
            raise AssertionError("%r not in log:\n%s" % (needle, self.text()))

    def get(self, path, raw=None):
        return http_get(self.status, path, raw)

    def wait_ready(self):
        """Waits until the endpoint answers (it opens with the listeners)."""
        self.wait_log("Collecting for ")
        ok = poll_until(lambda: self.get("/healthz")[0] == 200, WAIT_SECONDS, self.proc)
        assert ok, ("/healthz never 200", self.get("/healthz"), self.text())

    def udp(self, payload):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(payload, ("127.0.0.1", self.udp_port))
        s.close()

    def socket_message(self, payload):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(WAIT_SECONDS)
        s.connect(self.sock)
        s.sendall(payload)
        s.close()

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=WAIT_SECONDS * 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("daemon did not end; log:\n" + self.text())
        return self.proc.returncode


def connect(address):
    """A socket connected to "host:port" or a Unix path, with a deadline."""
    if address.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(WAIT_SECONDS)
        s.connect(address)
    else:
        host, port = address.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=WAIT_SECONDS)
    return s


def read_to_end(s):
    chunks = []
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    except (ConnectionResetError, socket.timeout):
        pass
    return b"".join(chunks)


def http_get(address, path, raw=None):
    """(status, headers, body) of one request; (0, {}, "") when nothing answers."""
    try:
        s = connect(address)
    except OSError:
        return 0, {}, ""
    try:
        s.sendall(raw if raw is not None else ("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path).encode())
        data = read_to_end(s)
    finally:
        s.close()
    if not data:
        return 0, {}, ""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return status, headers, body.decode("utf-8")


# --- Prometheus text format, read strictly -------------------------------------

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(r"(%s)(\{%s(?:,%s)*\})? ([-+]?(?:[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|Inf|NaN))$"
                    % (NAME, LABEL, LABEL))
HELP = re.compile(r"# HELP (%s) (.*)$" % NAME)
TYPE = re.compile(r"# TYPE (%s) (counter|gauge)$" % NAME)


def parse_exposition(text):
    """{"name" or 'name{l="v"}': value} of a text that follows the format:
    HELP then TYPE before a family's samples, each family once and contiguous,
    counters named *_total, every line well-formed, a final line break."""
    assert text.endswith("\n"), "no final line break"
    samples, seen, help_for, family = {}, set(), None, None
    for number, line in enumerate(text[:-1].split("\n"), 1):
        m = HELP.match(line)
        if m:
            assert m.group(1) not in seen, "family twice: %s" % line
            seen.add(m.group(1))
            help_for, family = m.group(1), None
            continue
        m = TYPE.match(line)
        if m:
            assert m.group(1) == help_for, "TYPE without its HELP: %s" % line
            family = m.group(1)
            if m.group(2) == "counter":
                assert family.endswith("_total"), "counter not named *_total: %s" % line
            continue
        m = SAMPLE.match(line)
        assert m, "line %d is not in the text format: %r" % (number, line)
        assert m.group(1) == family, "sample outside its family (line %d): %r" % (number, line)
        key = m.group(1) + (m.group(2) or "")
        assert key not in samples, "sample twice: %r" % line
        v = m.group(3)
        samples[key] = math.inf if v in ("Inf", "+Inf") else -math.inf if v == "-Inf" else float(v)
    return samples


def metrics(d):
    status, headers, body = d.get("/metrics")
    assert status == 200, (status, body)
    assert headers.get("content-type") == "text/plain; version=0.0.4; charset=utf-8", headers
    return parse_exposition(body)


def wait_metric(d, key, want):
    """Polls /metrics until sample `key` equals `want`."""
    last = {}

    def done():
        last.update(metrics(d))
        return last.get(key) == want
    assert poll_until(done, WAIT_SECONDS, d.proc, interval=0.1), (key, want, last.get(key))


# --- systemd notifications ----------------------------------------------------

class NotifySocket:
    """A datagram socket standing in for systemd's; `name` is a path or "@abstract"."""

    def __init__(self, name):
        self.name = name
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind("\0" + name[1:] if name.startswith("@") else name)
        self.messages = []

    def wait_for(self, line, proc=None):
        """Reads datagrams until one carries `line`; returns the messages so far."""
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if any(line in m.split("\n") for m in self.messages):
                return self.messages
            self.s.settimeout(0.2)
            try:
                self.messages.append(self.s.recv(4096).decode())
            except socket.timeout:
                if proc is not None and proc.poll() is not None:
                    break
        raise AssertionError("no %r among %r" % (line, self.messages))

    def close(self):
        self.s.close()


# --- Tests --------------------------------------------------------------------

def test_ready_after_the_backend_answers_and_stopping_at_sigterm(tmp):
    backend = StubBackend(config_failures=1)  # the first key-hash fetch fails
    notify = NotifySocket(os.path.join(tmp, "notify"))
    try:
        d = Daemon(tmp, backend, env={"NOTIFY_SOCKET": notify.name})
        notify.wait_for("READY=1", d.proc)
        # READY comes after the retried fetch, with every listener open.
        log = d.text()
        assert "Fetching key hash algorithm failed" in log and "Collecting for " in log, log
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(d.sock)
        c.close()
        assert "Listening for UDP connections" in log, log
        ready_at = len(notify.messages)
        assert d.stop() == 0, d.text()
        later = notify.wait_for("STOPPING=1")[ready_at:]
        assert any("STOPPING=1" in m.split("\n") for m in later), later
    finally:
        notify.close()
        backend.close()


def test_abstract_notify_socket_and_watchdog_pings(tmp):
    backend = StubBackend()
    notify = NotifySocket("@ombrexa-status-test-%d" % os.getpid())
    try:
        d = Daemon(tmp, backend, env={"NOTIFY_SOCKET": notify.name, "WATCHDOG_USEC": "2000000"})
        notify.wait_for("READY=1", d.proc)
        # The monitor loop pings at most once a second while it runs.
        notify.wait_for("WATCHDOG=1", d.proc)
        assert d.stop() == 0, d.text()
        notify.wait_for("STOPPING=1")
    finally:
        notify.close()
        backend.close()


def test_metrics_parse_and_follow_the_traffic(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, status="127.0.0.1:%d" % free_port(socket.SOCK_STREAM))
        d.wait_ready()
        m = metrics(d)
        for key, want in [('ombrexa_queue_capacity{queue="measurements"}', 10000),
                          ('ombrexa_queue_capacity{queue="profiles"}', 1000),
                          ('ombrexa_queue_capacity{queue="errors"}', 1000),
                          ('ombrexa_queue_capacity{queue="configs"}', 10),
                          ("ombrexa_measurements_total", 0), ("ombrexa_has_seen_udp_traffic", 0),
                          ("ombrexa_healthy", 1), ('ombrexa_build_info{version="1.5.19"}', 1)]:
            assert m.get(key) == want, (key, m.get(key))
        assert m["ombrexa_resident_memory_bytes"] > 1 << 20, m["ombrexa_resident_memory_bytes"]
        assert m["ombrexa_udp_receive_drops_total"] == 0, m
        assert m["ombrexa_monitor_loop_heartbeat_age_seconds"] < 5, m
        assert abs(m["ombrexa_start_time_seconds"] - time.time()) < 120, m

        good, bad = 25, 3
        for i in range(good):
            d.udp(json.dumps({"apiKey": KEY, "op": "/op%d" % (i % 5), "wt": 3, "mem": 1}).encode())
        for _ in range(bad):
            d.udp(b"{not json")
        d.socket_message(b"{broken")
        wait_metric(d, "ombrexa_measurements_total", good)
        wait_metric(d, "ombrexa_json_udp_errors_total", bad)
        wait_metric(d, "ombrexa_json_socket_errors_total", 1)
        m = metrics(d)
        assert m["ombrexa_udp_datagrams_received_total"] == good + bad, m
        assert m["ombrexa_socket_connections_accepted_total"] == 1, m
        assert m["ombrexa_has_seen_udp_traffic"] == 1 and m["ombrexa_has_seen_socket_traffic"] == 1, m
        assert m["ombrexa_json_errors_total"] >= bad + 1, m
        # The first measurements trigger a report at once: it reaches the backend.
        wait_metric(d, "ombrexa_reports_sent_total", 1)
        m = metrics(d)
        assert m["ombrexa_last_report_success"] == 1, m
        assert abs(m["ombrexa_last_report_timestamp_seconds"] - time.time()) < 120, m
        assert m["ombrexa_applications"] >= 0 and m['ombrexa_queue_length{queue="measurements"}'] == 0, m
        assert d.stop() == 0, d.text()
    finally:
        backend.close()


def test_drops_at_the_application_bound_are_counted(tmp):
    # Past the first report every application holds data until the next tick
    # (10 s at the earliest), so keys beyond the registry's bound of 64
    # applications cannot make room and their measurements are dropped.
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, status="127.0.0.1:%d" % free_port(socket.SOCK_STREAM))
        d.wait_ready()
        d.udp(json.dumps({"apiKey": "first", "op": "/x", "wt": 3, "mem": 1}).encode())
        wait_metric(d, "ombrexa_reports_sent_total", 1)
        keys = 70
        for i in range(keys):
            d.udp(json.dumps({"apiKey": "key-%d" % i, "op": "/x", "wt": 3, "mem": 1}).encode())
        wait_metric(d, "ombrexa_measurements_total", 1 + keys)
        m = metrics(d)
        dropped = m['ombrexa_items_dropped_total{reason="application_limit"}']
        assert dropped >= keys - 64, m
        assert m["ombrexa_applications"] == 64, m
        assert d.stop() == 0, d.text()
    finally:
        backend.close()


def test_endpoint_bounds_are_held_and_counted(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, status="127.0.0.1:%d" % free_port(socket.SOCK_STREAM))
        d.wait_ready()
        # Methods, paths and a request head past the size bound.
        assert d.get("/nope")[0] == 404
        assert d.get("", raw=b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")[0] == 405
        big = b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n"
        assert d.get("", raw=big)[0] == 431
        # Sixteen idle connections hold every slot: the next one is closed at once.
        idle = [connect(d.status) for _ in range(16)]
        try:
            assert poll_until(lambda: d.get("/healthz")[0] == 0, WAIT_SECONDS, d.proc, 0.1), \
                "a 17th connection was served"
        finally:
            for s in idle:
                s.close()
        assert poll_until(lambda: d.get("/healthz")[0] == 200, WAIT_SECONDS, d.proc, 0.1)
        # A client that sends nothing is closed at the 5 s deadline.
        silent = connect(d.status)
        started = time.monotonic()
        assert read_to_end(silent) == b""
        elapsed = time.monotonic() - started
        silent.close()
        assert 3 < elapsed < 15, elapsed
        m = metrics(d)
        assert m['ombrexa_status_rejected_total{reason="too_large"}'] == 1, m
        assert m['ombrexa_status_rejected_total{reason="bad_request"}'] == 1, m
        assert m['ombrexa_status_rejected_total{reason="connection_limit"}'] >= 1, m
        assert m['ombrexa_status_rejected_total{reason="deadline"}'] >= 1, m
        assert d.stop() == 0, d.text()
    finally:
        backend.close()


def test_health_turns_503_when_the_loop_stops_passing(tmp):
    # SIGTERM while the backend holds the last report: the monitor loop has
    # ended (it handed over that report) but the process waits on the backend;
    # the endpoint, still up, must say the loop no longer runs.
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, status="127.0.0.1:%d" % free_port(socket.SOCK_STREAM))
        d.wait_ready()
        d.udp(json.dumps({"apiKey": KEY, "op": "/x", "wt": 3, "mem": 1}).encode())
        wait_metric(d, "ombrexa_reports_sent_total", 1)
        backend.hold_posts()
        d.proc.send_signal(signal.SIGTERM)
        flipped = poll_until(lambda: d.get("/healthz")[0] == 503, WAIT_SECONDS, d.proc, 0.2)
        status, _, body = d.get("/healthz")
        backend.release()
        assert flipped, ("no 503 while the stop waited", status, body, d.text())
        assert "monitor loop" in body, body
        d.proc.communicate(timeout=WAIT_SECONDS * 2)
        assert d.proc.returncode == 0, d.text()
    finally:
        backend.release()
        backend.close()


def test_unix_socket_endpoint(tmp):
    backend = StubBackend()
    try:
        path = os.path.join(tmp, "status.sock")
        d = Daemon(tmp, backend, status=path)
        d.wait_ready()
        assert stat.S_ISSOCK(os.stat(path).st_mode) and stat.S_IMODE(os.stat(path).st_mode) == 0o660
        assert "ombrexa_measurements_total" in metrics(d)
        assert d.stop() == 0, d.text()
        assert not os.path.exists(path), "status socket left behind"
    finally:
        backend.close()


def test_bad_status_addresses_end_start_up_with_status_1(tmp):
    backend = StubBackend()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    try:
        cases = [
            ("0.0.0.0:9135", "not a loopback address"),
            (":9135", "not a loopback address"),
            ("192.0.2.1:9135", "not a loopback address"),
            ("127.0.0.1:%d" % busy.getsockname()[1], "Could not open the status endpoint"),
        ]
        for address, message in cases:
            if os.path.exists(os.path.join(tmp, "d.log")):
                os.remove(os.path.join(tmp, "d.log"))
            d = Daemon(tmp, backend, status=address)
            d.proc.communicate(timeout=WAIT_SECONDS)
            assert d.proc.returncode == 1, (address, d.proc.returncode, d.text())
            assert message in d.text(), (address, d.text())
    finally:
        busy.close()
        backend.close()


def main():
    return run_tests(globals(), STARTED)


if __name__ == "__main__":
    sys.exit(main())
