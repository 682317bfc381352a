#!/usr/bin/env python3
"""Black-box tests of the daemon binary: command line, exit statuses, PID file,
start-up log lines and the stop on SIGINT/SIGTERM, against a stub backend that
listens on 127.0.0.1 only.

Usage: daemon_blackbox.py /path/to/ombrexa-daemon [test-name-substring]
Every wait is bounded; the script ends with "N passed, N failed".
"""

import http.server
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from daemon_test_support import LoopbackHttpServer, poll_until, read_text, run_tests  # noqa: E402

DAEMON = None
WAIT_SECONDS = 20  # upper bound of every wait for a log line or an exit


class StubBackend(LoopbackHttpServer):
    """GET /api/config answers 500 for the first `config_failures` calls, then
    {"key_hash_algorithm": ...}; every POST answers 200 "{}"."""

    def __init__(self, config_failures=0, algorithm="sha256"):
        self.requests = []
        self.config_failures = config_failures
        self.algorithm = algorithm
        self.lock = threading.Lock()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _record(self, body=b""):
                with stub.lock:
                    stub.requests.append((self.command, self.path, dict(self.headers), body))

            def do_GET(self):
                self._record()
                with stub.lock:
                    fail = stub.config_failures > 0
                    if fail:
                        stub.config_failures -= 1
                if self.path != "/api/config" or fail:
                    self.send_response(500)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = json.dumps({"key_hash_algorithm": stub.algorithm}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                self._record(self.rfile.read(length))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        LoopbackHttpServer.__init__(self, Handler)


# Prepended to one-shot runs, so that a daemon that unexpectedly starts talks
# only to a closed loopback port.
SAFE_ARGS = ["-server", "http://127.0.0.1:1", "-address", "127.0.0.1:1", "-udp", "127.0.0.1:0"]


def run(args, timeout=WAIT_SECONDS):
    return subprocess.run([DAEMON] + SAFE_ARGS + args, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def wait_for(path, text, proc=None):
    if not poll_until(lambda: text in read_text(path), WAIT_SECONDS, proc, interval=0.05):
        raise AssertionError("%r not in log:\n%s" % (text, read_text(path)))


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


STARTED = []  # every Daemon of the running test; killed when the test ends


class Daemon:
    """A daemon started in its own temp dir with its log in a file."""

    def __init__(self, tmp, backend, extra=(), log=True):
        self.log = os.path.join(tmp, "d.log")
        self.args = ["-server", backend.url, "-udp", "127.0.0.1:0",
                     "-address", os.path.join(tmp, "d.sock")]
        if log:
            self.args += ["-log", self.log]
        self.args += list(extra)
        self.proc = subprocess.Popen([DAEMON] + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        STARTED.append(self.proc)

    def text(self):
        return read_text(self.log)

    def stop(self, sig=signal.SIGTERM, times=1):
        for _ in range(times):
            self.proc.send_signal(sig)
            time.sleep(0.05)
        return self.wait()

    def wait(self):
        try:
            out, err = self.proc.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("daemon did not end; log:\n" + self.text())
        return self.proc.returncode, out, err


# --- Tests -------------------------------------------------------------------

def test_version_prints_only_the_version(tmp):
    r = run(["-version"])
    assert r.returncode == 0, r
    assert r.stdout == "1.5.19\n", repr(r.stdout)
    assert r.stderr == "", repr(r.stderr)


def test_version_with_debug_adds_toolchain_line(tmp):
    r = run(["--version", "-debug"])
    assert r.returncode == 0, r
    lines = r.stdout.split("\n")
    assert lines[0] == "1.5.19" and lines[1] != "" and lines[2:] == [""], repr(r.stdout)


def test_non_option_stops_parsing(tmp):
    # "extra" stops the parser: the -version after it is never seen, the daemon starts.
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, ["-debug", "-debug=false", "extra", "-version"])
        wait_for(d.log, "Collecting for ", d.proc)
        rc, out, _ = d.stop()
        assert rc == 0 and out == "", (rc, out)
        assert "Starting up daemon (version 1.5.19)" in d.text(), d.text()
    finally:
        backend.close()


def test_help_and_bad_command_lines_exit_2(tmp):
    cases = [
        (["-h"], None),
        (["--help"], None),
        (["-bogus"], "flag provided but not defined: -bogus"),
        (["-debug=yes"], 'invalid boolean value "yes" for -debug: parse error'),
        (["-pidfile"], "flag needs an argument: -pidfile"),
    ]
    for args, problem in cases:
        r = run(args)
        assert r.returncode == 2, (args, r)
        assert r.stdout == "", (args, r.stdout)
        lines = r.stderr.split("\n")
        if problem is not None:
            assert lines[0] == problem, (args, r.stderr)
            lines = lines[1:]
        assert lines[0].startswith("Usage of "), (args, r.stderr)
        assert "  -address string\n    \tSocket or TCP/IP Address to listen to for traces/errors." \
               ' (default "/var/run/ombrexa/ombrexad.sock")\n' in r.stderr, r.stderr
        names = [l.split()[0] for l in lines[1:] if l.startswith("  -")]
        # The 18 options of the command line plus the opt-in -status.
        assert names == sorted(names) and len(names) == 19, names


def test_live_pid_refuses_even_with_version(tmp):
    pidfile = os.path.join(tmp, "d.pid")
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    for extra in ([], ["-version"]):
        r = run(["-pidfile", pidfile] + extra)
        assert r.returncode == 1, r
        assert r.stdout == "", r
        assert r.stderr.endswith(" An instance of Ombrexa Daemon is already running, aborting.\n"), r


def test_pid_file_with_newline_fails_check(tmp):
    pidfile = os.path.join(tmp, "d.pid")
    with open(pidfile, "w") as f:
        f.write("%d\n" % dead_pid())
    r = run(["-pidfile", pidfile, "-version"])
    assert r.returncode == 1, r
    assert "Failed to check whether daemon is already running: " in r.stderr, r.stderr
    assert "invalid syntax" in r.stderr, r.stderr


def test_log_file_in_missing_directory(tmp):
    r = run(["-log", os.path.join(tmp, "missing", "d.log")])
    assert r.returncode == 1, r
    assert "error opening file: " in r.stderr and "no such file or directory" in r.stderr, r.stderr


def test_start_and_stop_with_pid_file_and_environment(tmp):
    backend = StubBackend()
    try:
        sock = os.path.join(tmp, "d.sock")
        with open(sock, "w") as f:
            f.write("stale")
        pidfile = os.path.join(tmp, "d.pid")
        with open(pidfile, "w") as f:
            f.write(str(dead_pid()))
        old_umask = os.umask(0o022)
        try:
            d = Daemon(tmp, backend, ["-pidfile", pidfile, "-env", "my env!",
                                      "-hostname", " web 1 "])
        finally:
            os.umask(old_umask)
        wait_for(d.log, "Collecting for  web 1 \n", d.proc)
        assert read_text(pidfile) == str(d.proc.pid), read_text(pidfile)
        assert stat.S_IMODE(os.stat(pidfile).st_mode) == 0o644
        assert stat.S_IMODE(os.stat(d.log).st_mode) == 0o644
        # The stale file is gone (a listener may have put its own socket there).
        assert not os.path.isfile(sock), "stale socket file left"
        text = d.text()
        expected = [
            "Starting up daemon (version 1.5.19)\n",
            "Sending to %s\n" % backend.url,
            "WARN: The environment 'my env!' is not valid. We are reporting this server with "
            "the modified environment name 'myenv'.\n",
            "Sending for Environment 'myenv'\n",
            "Collecting for  web 1 \n",
        ]
        pos = 0
        for line in expected:
            at = text.find(line, pos)
            assert at >= 0, (line, text)
            pos = at
        gets = [r for r in backend.requests if r[0] == "GET"]
        assert gets and gets[0][1] == "/api/config", backend.requests

        rc, out, err = d.stop(signal.SIGTERM, times=2)
        assert rc == 0, (rc, err, d.text())
        assert out == "", out
        text = d.text()
        assert text.count("Caught signal terminated: shutting down.\n") == 1, text
        assert not os.path.exists(pidfile), "PID file left after stop"
    finally:
        backend.close()


def test_sigint_and_system_host_name(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend)
        wait_for(d.log, "Collecting for ", d.proc)
        assert "Collecting for %s\n" % socket.gethostname() in d.text(), d.text()
        assert "Sending for Environment" not in d.text()
        rc, _, _ = d.stop(signal.SIGINT)
        assert rc == 0, rc
        assert "Caught signal interrupt: shutting down.\n" in d.text(), d.text()
    finally:
        backend.close()


def test_log_goes_to_stderr_without_log_option(tmp):
    backend = StubBackend()
    try:
        d = Daemon(tmp, backend, log=False)
        time.sleep(0.5)
        rc, out, err = d.stop()
        assert rc == 0, (rc, err)
        assert "Starting up daemon (version 1.5.19)" in err, err
        assert "Caught signal terminated: shutting down." in err, err
    finally:
        backend.close()


def test_key_hash_fetch_is_retried_with_doubling_waits(tmp):
    backend = StubBackend(config_failures=2)
    try:
        start = time.monotonic()
        d = Daemon(tmp, backend)
        wait_for(d.log, "Collecting for ", d.proc)
        elapsed = time.monotonic() - start
        text = d.text()
        first = text.find("Fetching key hash algorithm failed, retrying after 1 seconds.\n")
        second = text.find("Fetching key hash algorithm failed, retrying after 2 seconds.\n")
        assert 0 <= first < second < text.find("Collecting for "), text
        assert "retrying after 4 seconds" not in text, text
        assert elapsed >= 2.9, elapsed
        assert len([r for r in backend.requests if r[0] == "GET"]) == 3, backend.requests
        rc, _, _ = d.stop()
        assert rc == 0, rc
    finally:
        backend.close()


def test_stop_while_backend_unreachable_at_start(tmp):
    # The key-hash fetch retries for ever; SIGTERM must still stop the daemon.
    backend = StubBackend(config_failures=1000)
    try:
        pidfile = os.path.join(tmp, "d.pid")
        d = Daemon(tmp, backend, ["-pidfile", pidfile])
        wait_for(d.log, "Fetching key hash algorithm failed, retrying after 2 seconds.\n", d.proc)
        assert read_text(pidfile) == str(d.proc.pid)
        started = time.monotonic()
        rc, _, err = d.stop()
        assert rc == 0, (rc, err, d.text())
        assert time.monotonic() - started < 2, "stop waited for the retry"
        assert "Caught signal terminated: shutting down.\n" in d.text(), d.text()
        assert "Collecting for" not in d.text(), d.text()
        assert not os.path.exists(pidfile), "PID file left after stop"
    finally:
        backend.close()


def test_start_up_failures_exit_1(tmp):
    backend = StubBackend()
    try:
        cases = [
            (["-env", "1prod", "-pidfile", os.path.join(tmp, "a.pid")],
             "Failed to validate environment: Environment is invalid, please provide an "
             "environment name that starts with a letter, and may possibly contain letters, "
             "digits, -, . or _\n"),
            (["-env", "_prod"], "Failed to validate environment: "),
            (["-pidfile", os.path.join(tmp, "missing", "d.pid")], "Could not handle PID file: "),
        ]
        for extra, message in cases:
            if os.path.exists(os.path.join(tmp, "d.log")):
                os.remove(os.path.join(tmp, "d.log"))
            d = Daemon(tmp, backend, extra)
            rc, _, _ = d.wait()
            assert rc == 1, (extra, rc, d.text())
            assert message in d.text(), (extra, d.text())
        # A fatal start-up failure leaves the PID file it wrote.
        assert read_text(os.path.join(tmp, "a.pid")) != ""
    finally:
        backend.close()


def test_cpu_and_memory_profiles_are_written(tmp):
    backend = StubBackend()
    try:
        cpu = os.path.join(tmp, "cpu.prof")
        mem = os.path.join(tmp, "mem.prof")
        d = Daemon(tmp, backend, ["-cpuprofile", cpu, "-memprofile", mem])
        wait_for(d.log, "Collecting for ", d.proc)
        rc, _, err = d.stop()
        assert rc == 0, (rc, err, d.text())
        assert os.path.getsize(cpu) > 0, "empty CPU profile"
        assert read_text(mem).startswith("<malloc"), read_text(mem)[:200]
        r = run(["-cpuprofile", os.path.join(tmp, "missing", "cpu.prof"), "-version"])
        assert r.returncode == 1 and "no such file or directory" in r.stderr, r
    finally:
        backend.close()


def main():
    return run_tests(globals(), STARTED)


if __name__ == "__main__":
    sys.exit(main())
