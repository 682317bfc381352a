"""Helpers shared by the daemon's black-box and end-to-end test scripts: a
threaded HTTP server on 127.0.0.1 at a free port, reading a log file that may not
exist yet, bounded polling, and free loopback ports.

The scripts import this module through sys.path, from their own directory."""

import http.server
import socket
import threading
import time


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
