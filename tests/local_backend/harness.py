"""Runs the local backend and the real daemon against each other on loopback,
for the local backend's tests. Every wait has a deadline; close() ends both
processes whatever happened."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "common"))
sys.path.insert(0, os.path.join(REPO, "tools", "local-backend"))

from daemon_test_support import free_port, poll_until, read_text  # noqa: E402

BACKEND = os.path.join(REPO, "tools", "local-backend", "local_backend.py")
SEND_SAMPLE = os.path.join(REPO, "tools", "send-sample", "send_sample.py")
# Start-up of either process: Python's import and the daemon's first GET.
START_SECONDS = 20
# The daemon's last report goes out before it ends; it has this long.
STOP_SECONDS = 30


class LocalRun:
    def __init__(self, daemon_bin, daemon_args=(), backend_args=()):
        # Short path: the Unix socket path must fit in 108 bytes.
        self.dir = tempfile.mkdtemp(prefix="lb-", dir="/tmp")
        self.db_path = os.path.join(self.dir, "backend.sqlite3")
        self.backend_log = os.path.join(self.dir, "backend.log")
        self.daemon_log = os.path.join(self.dir, "daemon.log")
        self.sock = os.path.join(self.dir, "d.sock")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.daemon = None
        port_file = os.path.join(self.dir, "port")
        with open(self.backend_log, "w") as out:
            self.backend = subprocess.Popen(
                [sys.executable, BACKEND, "--listen", "127.0.0.1:0", "--db", self.db_path,
                 "--port-file", port_file] + list(backend_args),
                stdout=out, stderr=subprocess.STDOUT)
        if not poll_until(lambda: os.path.exists(port_file), START_SECONDS, self.backend):
            self.close()
            raise RuntimeError("local backend did not start:\n" + read_text(self.backend_log))
        self.url = "http://127.0.0.1:%s" % read_text(port_file).strip()
        if daemon_bin:
            self.daemon = subprocess.Popen(
                [daemon_bin, "-server", self.url, "-address", self.sock,
                 "-udp", "127.0.0.1:%d" % self.udp_port, "-pidfile",
                 os.path.join(self.dir, "d.pid"), "-log", self.daemon_log, "-hostname",
                 "test-host", "-env", "test"] + list(daemon_args),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The stream socket opens before the UDP port is bound: wait for both,
            # or a first datagram can reach a port nobody listens on yet.
            if not poll_until(lambda: os.path.exists(self.sock) and "Listening for UDP "
                              "connections" in read_text(self.daemon_log),
                              START_SECONDS, self.daemon):
                self.close()
                raise RuntimeError("daemon did not start:\n" + read_text(self.daemon_log))

    # ---- talking to the daemon, as the PHP Client does ---------------------

    def udp(self, obj):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(json.dumps(obj).encode(), ("127.0.0.1", self.udp_port))
        s.close()

    def message(self, kind, payload):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.sock)
        s.sendall(json.dumps({"type": kind, "payload": payload}).encode())
        s.close()

    def send_sample(self, *args):
        return subprocess.run(
            [sys.executable, SEND_SAMPLE, "--socket", self.sock, "--udp",
             "127.0.0.1:%d" % self.udp_port, "--backend", self.url] + list(args),
            capture_output=True, text=True, timeout=120)

    def stop_daemon(self):
        """SIGTERM: the daemon sends its last report, then ends."""
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
                raise AssertionError("daemon did not stop within %d s" % STOP_SECONDS)
        return self.daemon.returncode if self.daemon else None

    # ---- reading the backend -----------------------------------------------

    def get(self, path, timeout=10):
        with urllib.request.urlopen(self.url + path, timeout=timeout) as r:
            return r.status, r.read()

    def state(self):
        return json.loads(self.get("/api/local/state")[1])

    def wait_for(self, what, done, timeout):
        if not poll_until(done, timeout, interval=0.1):
            raise AssertionError("timed out after %d s waiting for %s\nbackend log:\n%s\n"
                                 "daemon log (tail):\n%s" % (
                                     timeout, what, read_text(self.backend_log),
                                     read_text(self.daemon_log)[-4000:]))

    def rows(self, sql, args=()):
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=5)
        db.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in db.execute(sql, args).fetchall()]
        finally:
            db.close()

    def close(self):
        for p in (self.daemon, self.backend):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
