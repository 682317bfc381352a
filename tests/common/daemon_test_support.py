"""Helpers shared by the daemon's black-box and end-to-end test scripts: a
threaded HTTP server on 127.0.0.1 at a free port, reading a log file that may not
exist yet, bounded polling, free loopback ports, and the runner of a script's
test functions.

The scripts import this module through sys.path, from their own directory."""

import http.server
import os
import socket
import sys
import tempfile
import threading
import time
import traceback


class LoopbackHttpServer:
    """Serves `handler_class` on 127.0.0.1 at a port the system picks, in a daemon
    thread; `url` is its base address."""

    def __init__(self, handler_class):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_text(path):
    """The file's text (undecodable bytes replaced), or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def poll_until(done, timeout, proc=None, interval=0.05):
    """Calls done() every `interval` seconds; True as soon as it holds, False once
    `timeout` seconds have passed or the process `proc` has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(interval)
    return False


def free_port(kind):
    """A port on 127.0.0.1 that was free a moment ago; kind is socket.SOCK_STREAM
    or socket.SOCK_DGRAM."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_tests(namespace, started):
    """Runs the test_* functions of a script, each with a fresh temporary folder:
    `script.py /path/to/ombrexa-daemon [test-name-substring]`. Sets the script's
    DAEMON; the processes a test leaves in `started` are killed when it ends.
    Prints "N passed, N failed" and returns the exit status."""
    if len(sys.argv) < 2:
        print(namespace.get("__doc__"))
        return 2
    namespace["DAEMON"] = os.path.abspath(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    tests = [(n, f) for n, f in sorted(namespace.items()) if n.startswith("test_") and only in n]
    passed = failed = 0
    for name, fn in tests:
        with tempfile.TemporaryDirectory(prefix="omb-", dir="/tmp") as tmp:
            begun = time.monotonic()
            try:
                fn(tmp)
                passed += 1
                print("PASS %s (%.1fs)" % (name, time.monotonic() - begun), flush=True)
            except Exception:
                failed += 1
                print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
            finally:
                for proc in started:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                started.clear()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0
