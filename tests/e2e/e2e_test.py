#!/usr/bin/env python3
"""End-to-end tests of the daemon binary: real UDP datagrams and Unix-socket
messages go in, and the bodies that reach a stub backend on 127.0.0.1 are
decoded and checked (aggregation reports, single traces, trace batches).

Usage: e2e_test.py /path/to/ombrexa-daemon [unittest arguments]
Set E2E_KEEP=1 to keep the temp dirs (daemon log and socket) of every test.
Every wait is bounded; the script ends with "N passed, N failed".
"""

import base64
import gzip
import hashlib
import http.server
import json
import math
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from daemon_test_support import LoopbackHttpServer, free_port, poll_until, read_text  # noqa: E402

DAEMON = None
WAIT_SECONDS = 15  # upper bound of every wait for a request, a log line or an exit
KEY = "e2e-test-api-key-0123456789abcdef"
ENV = "staging"
HOST = "testhost"


def sha256_key(key):
    return base64.urlsafe_b64encode(hashlib.sha256(key.encode()).digest()).decode()


def md5_fingerprint(text):
    return "1_" + hashlib.md5(text.encode()).hexdigest()


# --- Latency histograms as the backend reads them ----------------------------

class Hdr:
    """Index layout, run-length export and quantiles of the report histograms."""

    def __init__(self, sf):
        self.sf = sf
        self.sub_bits = math.ceil(math.log2(2 * 10 ** sf))
        self.sub = 1 << self.sub_bits
        self.half = self.sub // 2

    def shift(self, v):
        return (v | (self.sub - 1)).bit_length() - self.sub_bits

    def index(self, v):
        b = self.shift(v)
        return (b + 1) * self.half + (v >> b) - self.half

    def top(self, v):
        b = self.shift(v)
        return ((v >> b) << b) + (1 << b) - 1

    def recorded(self, values):
        return [v for v in values if 0 <= v <= 65535]

    def runs(self, values):
        counts = {}
        for v in self.recorded(values):
            counts[self.index(v)] = counts.get(self.index(v), 0) + 1
        out, skipped = [], 0
        for i in range(max(counts) + 1 if counts else 0):
            c = counts.get(i, 0)
            if c == 0:
                skipped -= 1
            else:
                if skipped < 0:
                    out.append(skipped)
                    skipped = 0
                out.append(c)
        return out

    def snapshot(self, values):
        snap = {"ltv": 1, "htv": 60000, "sf": self.sf}
        v = self.runs(values)
        if v:
            snap["v"] = v
        return snap

    def quantile(self, values, q):
        vals = sorted(self.recorded(values), key=self.index)
        if not vals:
            return 0
        target = int(q / 100.0 * len(vals) + 0.5)
        for n, v in enumerate(vals, 1):
            if n >= target:
                return self.top(v)
        return self.top(vals[-1])


SERVICE_HDR = Hdr(2)
OPERATION_HDR = Hdr(1)


def expected_operation(measurements, detailed=True):
    """measurements: list of (wall time ms, memory, error flag)."""
    wts = [m[0] for m in measurements]
    mx = max(wts)
    return {
        "histogram": OPERATION_HDR.snapshot(wts) if detailed else None,
        "requests": len(measurements),
        "avg": OPERATION_HDR.quantile(wts, 50),
        "max": mx,
        "impact": sum(wts),
        "wt95": min(OPERATION_HDR.quantile(wts, 95), mx),
        "errors": sum(1 for m in measurements if m[2]),
        "mem_avg": sum(m[1] for m in measurements) // len(measurements),
        "mem_max": max(m[1] for m in measurements),
    }


def code_excerpt(lines, line, count=5):
    """Source excerpt of `count` lines around `line` (1-based), quoted strings masked."""
    out = ""
    for n, text in enumerate(lines, 1):
        if line - count <= n <= line + count:
            if n != line - count:
                out += "\n"
            out += re.sub(r"\"[^\"]*\"|'[^']*'", '"..."', text)
    return out


# --- Stub backend ------------------------------------------------------------

class Request:
    def __init__(self, method, path, headers, raw):
        self.method = method
        self.path = path
        self.headers = {k.lower(): v for k, v in headers.items()}
        self.raw = raw
        self.fields = None  # multipart: list of (name, decoded JSON)
        self.part_headers = []
        self.body = None  # single trace: decoded JSON
        self.error = None  # why the body could not be decoded
        try:
            self._decode()
        except Exception as e:  # kept for the assertions, never raised here
            self.error = "%s: %r" % (type(e).__name__, e)

    def _decode(self):
        if self.method != "POST":
            return
        ctype = self.headers.get("content-type", "")
        if ctype.startswith("multipart/form-data; boundary="):
            boundary = ctype.split("boundary=", 1)[1].encode()
            chunks = self.raw.split(b"--" + boundary)
            if chunks[0] != b"" or not chunks[-1].startswith(b"--"):
                raise ValueError("bad multipart framing")
            self.fields = []
            for chunk in chunks[1:-1]:
                head, _, data = chunk.partition(b"\r\n\r\n")
                if not data.endswith(b"\r\n"):
                    raise ValueError("part without trailing CRLF")
                data = data[:-2]
                name = re.search(rb'name="([^"]*)"', head).group(1).decode()
                self.part_headers.append(head.strip().decode())
                if name != "metadata":
                    data = gzip.decompress(base64.b64decode(data, validate=True))
                self.fields.append((name, json.loads(data)))
        elif self.path == "/api/profile/create":
            self.body = json.loads(gzip.decompress(base64.b64decode(self.raw, validate=True)))

    def field(self, name):
        for n, v in self.fields or []:
            if n == name:
                return v
        raise AssertionError("no field %r in %r" % (name, [n for n, _ in self.fields or []]))

    def __repr__(self):
        return "<%s %s%s>" % (self.method, self.path, " ERROR " + self.error if self.error else "")


REPORT = "/api/performance/multipart"
BATCH = "/api/profile/create/multipart"
SINGLE = "/api/profile/create"


class Backend(LoopbackHttpServer):
    """Records every request. GET /api/config answers {"key_hash_algorithm": algorithm};
    the n-th report is answered with report_answers[n] (a dict), later ones with
    {"ok": true, "config": {}}; other POSTs answer "{}"."""

    def __init__(self, algorithm="sha256", report_answers=()):
        self.algorithm = algorithm
        self.report_answers = list(report_answers)
        self.requests = []
        self.cond = threading.Condition()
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
                with backend.cond:
                    backend.requests.append(Request("GET", self.path, self.headers, b""))
                    backend.cond.notify_all()
                self._answer(json.dumps({"key_hash_algorithm": backend.algorithm}).encode())

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                req = Request("POST", self.path, self.headers, raw)
                answer = {}
                with backend.cond:
                    if self.path == REPORT:
                        n = len([r for r in backend.requests if r.path == REPORT])
                        answer = (backend.report_answers[n] if n < len(backend.report_answers)
                                  else {"ok": True, "config": {}})
                    backend.requests.append(req)
                    backend.cond.notify_all()
                self._answer(json.dumps(answer).encode())

        LoopbackHttpServer.__init__(self, Handler)

    def of(self, path):
        with self.cond:
            return [r for r in self.requests if r.path == path]

    def wait(self, path, count=1, timeout=WAIT_SECONDS):
        """Waits until `count` requests to `path` arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [r for r in self.requests if r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("waited for %d x %s, got %r" % (count, path, self.requests))
                self.cond.wait(left)


# --- The daemon under test ---------------------------------------------------

def config_answer(cfg):
    """Configuration answer for KEY: realistic settings (a member left out would set its
    field to zero), changed by cfg["app"] for the application and by cfg at the top."""
    app = {"errors": False, "errorsCode": False, "realtime": True, "tx_details": True,
           "num_keep_traces": 2, "traces_batch": 25, "no_span_sql_http": True,
           "num_max_spans": 1510, "max_num_stacktraces": 5}
    app.update(cfg.pop("app", {}))
    answer = {"ok": True, "rev": 7, "rateLimit": 60, "key_hash_algorithm": "sha256",
              "submit_interval": 60, "config": {KEY: app}}
    answer.update(cfg)
    return answer


class Daemon:
    """The daemon in a temp dir of its own; its stream listener is a Unix socket there, or
    a TCP port on 127.0.0.1 when `tcp` is set."""

    def __init__(self, backend, extra=(), tcp=False):
        self.tmp = tempfile.mkdtemp(prefix="e2e", dir="/tmp")
        self.sock = os.path.join(self.tmp, "d.sock")
        self.tcp_port = free_port(socket.SOCK_STREAM) if tcp else None
        address = "127.0.0.1:%d" % self.tcp_port if tcp else self.sock
        self.log = os.path.join(self.tmp, "d.log")
        self.pidfile = os.path.join(self.tmp, "d.pid")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        args = [DAEMON, "-server", backend.url, "-udp", "127.0.0.1:%d" % self.udp_port,
                "-address", address, "-hostname", HOST, "-env", ENV, "-pidfile", self.pidfile,
                "-log", self.log, "-debug"] + list(extra)
        old = os.umask(0o022)  # the socket file must still come out 0666
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
        finally:
            os.umask(old)
        self.udp_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.wait_log("Listening for UDP connections 127.0.0.1:%d\n" % self.udp_port)
        if tcp:
            self.wait_log("Listening for TCP connections on %s." % address)
        else:
            self.wait_log("Listening for Unix Socket connections at %s." % self.sock)

    def text(self):
        return read_text(self.log)

    def wait_log(self, text, count=1):
        if poll_until(lambda: self.text().count(text) >= count, WAIT_SECONDS, self.proc,
                      interval=0.02):
            return
        raise AssertionError("%d x %r not in log (daemon rc %r):\n%s" %
                             (count, text, self.proc.poll(), self.text()[-6000:]))

    def udp(self, msg):
        if not isinstance(msg, bytes):
            msg = json.dumps(msg).encode()
        self.udp_out.sendto(msg, ("127.0.0.1", self.udp_port))

    def send(self, msg):
        """One socket message per connection, as the PHP Client does."""
        if not isinstance(msg, bytes):
            msg = json.dumps(msg).encode()
        if self.tcp_port:
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            target = ("127.0.0.1", self.tcp_port)
        else:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            target = self.sock
        c.settimeout(WAIT_SECONDS)
        try:
            c.connect(target)
            c.sendall(msg)
        finally:
            c.close()

    def stop(self):
        """SIGTERM: the daemon submits a last report and ends with status 0."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError("daemon did not end after SIGTERM; log:\n" + self.text()[-6000:])
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT_SECONDS)
        self.proc.stderr.close()
        self.udp_out.close()
        if os.environ.get("E2E_KEEP"):
            print("\n  kept", self.tmp, file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


# --- Helpers for the bodies --------------------------------------------------

def span(name, begin, end, annotations=None, ident=0, stack=None):
    s = {"n": name, "b": [begin], "e": [end], "a": annotations, "i": ident}
    if stack:
        s["stack"] = stack
    return s


def trace_msg(op, spans, ident=1, **extra):
    payload = {"id": ident, "apiKey": KEY, "tx": op, "spans": spans}
    payload.update(extra)
    return {"type": "trace", "payload": payload}


class E2E(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.daemons = []
        self.backends = []

    def tearDown(self):
        for d in self.daemons:
            d.close()
        for b in self.backends:
            b.close()

    def start(self, extra=(), tcp=False, **backend_args):
        backend = Backend(**backend_args)
        self.backends.append(backend)
        daemon = Daemon(backend, extra, tcp)
        self.daemons.append(daemon)
        return backend, daemon

    def prime(self, daemon, backend):
        """Sends one measurement; its early report is answered with the backend's first
        report answer, and the test waits until the daemon has applied it. Later data
        no longer triggers early reports: they stop once a submission has started."""
        daemon.udp({"apiKey": KEY, "op": "/prime", "wt": 3, "mem": 1})
        backend.wait(REPORT)
        first = backend.report_answers[0] if backend.report_answers else {}
        if first.get("ok") and first.get("config"):
            daemon.wait_log("Updating configuration for ")

    def stop_and_last_report(self, daemon, backend, reports_before):
        self.assertEqual(daemon.stop(), 0, daemon.text()[-4000:])
        reports = backend.of(REPORT)
        self.assertEqual(len(reports), reports_before + 1,
                         "expected one last report after SIGTERM (a timer report in between?)")
        report = reports[-1]
        self.assertIsNone(report.error)
        return report

    def assertOrdered(self, actual, expected, where="body"):
        """Deep equality that also checks the order of the members of every object."""
        if isinstance(expected, dict):
            self.assertIsInstance(actual, dict, where)
            self.assertEqual(list(actual.keys()), list(expected.keys()), "member order of " + where)
            for k in expected:
                self.assertOrdered(actual[k], expected[k], where + "." + k)
        elif isinstance(expected, list):
            self.assertIsInstance(actual, list, where)
            self.assertEqual(len(actual), len(expected), where + ": " + json.dumps(actual))
            for i, (a, e) in enumerate(zip(actual, expected)):
                self.assertOrdered(a, e, "%s[%d]" % (where, i))
        else:
            self.assertEqual(actual, expected, where)
            self.assertEqual(type(actual) is bool, type(expected) is bool, where)

    def check_metadata(self, meta, last_rev):
        self.assertEqual(list(meta.keys()), ["lastRev", "apps", "server", "server_type", "time",
                                             "vars", "env", "req", "debug"])
        self.assertEqual(meta["lastRev"], last_rev)
        self.assertEqual(meta["apps"], [KEY])
        self.assertEqual((meta["server"], meta["server_type"], meta["env"]), (HOST, 1, ENV))
        self.assertLess(abs(meta["time"] - time.time()), 120)
        self.assertEqual(meta["vars"]["arch"], "amd64")
        self.assertIn(meta["vars"]["cpu"], {str(os.cpu_count()), str(len(os.sched_getaffinity(0)))})
        self.assertTrue(meta["vars"]["loadavg"].endswith("\n"), meta["vars"])
        self.assertEqual(list(meta["debug"].keys()), [
            "startup_time", "has_seen_udp_traffic", "has_seen_socket_traffic", "json_errors",
            "json_socket_errors", "json_udp_errors", "ombrexa_backend_errors", "measurements",
            "profiles", "user_profiles", "discarded_profiles", "traces", "errors",
            "strategy_limit_overflows"])

    def app_part(self, report):
        names = [n for n, _ in report.fields]
        self.assertEqual(names[0], "metadata")
        self.assertEqual(sorted(names[1:]), [KEY])
        part = report.field(KEY)
        self.assertEqual(list(part.keys()), [KEY])
        self.assertEqual(list(part[KEY].keys()), ["services", "errors"])
        return part[KEY]

    # --- 1. UDP measurements -> aggregation report ----------------------------

    def test_udp_measurements_reach_the_report(self):
        backend, d = self.start(report_answers=[config_answer({
            "app": {"ops": {"/detail": {"i": 60, "f": 2}, "/plain": {"i": 60, "f": 0},
                            "/noagg": {"i": 60, "f": 6}}}})])
        self.prime(d, backend)

        self.check_metadata(backend.of(REPORT)[0].field("metadata"), 0)
        first = self.app_part(backend.of(REPORT)[0])
        self.assertEqual(first["services"]["web"]["operations"]["/prime"]["requests"], 1)

        good = [
            {"apiKey": KEY, "op": "/detail", "ot": 1, "wt": 120, "mem": 1000, "err": False},
            {"apiKey": KEY, "op": "/detail", "ot": 1, "wt": 1000, "mem": 3000, "err": True},
            {"apiKey": KEY, "op": "/plain", "wt": 50, "mem": 10},
            {"apiKey": KEY, "op": "/noagg", "wt": 400, "mem": 7},
            {"apiKey": KEY, "op": "/cart?id=7", "wt": 30, "mem": 5},
            {"APIKEY": KEY, "OP": "/caps", "WT": 7, "Mem": 2},
            {"apiKey": KEY, "op": "/huge", "wt": 70000, "mem": 9},
            {"apiKey": KEY, "op": "/allsvc", "wt": 20, "mem": 4, "service": "all"},
            {"apiKey": KEY, "op": "/ok}", "wt": 15, "mem": 3},
            {"apiKey": KEY, "op": "/othersvc", "wt": 15, "mem": 3, "service": "api"},
            # Trace shape: wt and mem come from the first span.
            {"apiKey": KEY, "tx": "/traced?q=1", "spans": [
                {"n": "php", "b": [0], "e": [250000], "a": {"mem": "2097152"}, "i": 1}]},
        ]
        for m in good:
            d.udp(m)
        # A valid measurement padded to 1500 bytes: cut to 1024 bytes it no longer decodes.
        big = json.dumps({"apiKey": KEY, "op": "/big", "wt": 5, "pad": "x" * 1400}).encode()
        big += b" " * (1500 - len(big))
        self.assertEqual(len(big), 1500)
        bad = [b"this is not json",
               json.dumps({"apiKey": KEY, "op": "/frac", "wt": 12.5}).encode(),
               big]
        for m in bad:
            d.udp(m)
        rejected = [{"apiKey": KEY, "op": 'quo"te', "wt": 5, "mem": 1},
                    {"apiKey": KEY, "op": "/br{ace", "wt": 5, "mem": 1}]
        for m in rejected:
            d.udp(m)
        d.wait_log("accepted measurement", 1 + len(good))
        d.wait_log("JSON decode error", len(bad))
        d.wait_log("Illegal operation name", len(rejected))

        report = self.stop_and_last_report(d, backend, 1)
        meta = report.field("metadata")
        self.check_metadata(meta, 7)
        debug = meta["debug"]
        self.assertEqual((debug["json_errors"], debug["json_udp_errors"], debug["json_socket_errors"]),
                         (3, 3, 0), debug)
        self.assertEqual(debug["has_seen_udp_traffic"], 1)
        self.assertEqual(debug["has_seen_socket_traffic"], 0)
        self.assertEqual(debug["measurements"], 1 + len(good))
        self.assertEqual(meta["req"], 0)

        app = self.app_part(report)
        self.assertEqual(app["errors"], {})
        self.assertEqual(list(app["services"].keys()), ["web"])
        web = app["services"]["web"]
        self.assertEqual(list(web.keys()), ["operations", "histogram", "requests", "errors"])
        per_op = {
            "/detail": ([(120, 1000, False), (1000, 3000, True)], True),
            "/plain": ([(50, 10, False)], False),
            "/noagg": ([(400, 7, False)], True),
            "/cart": ([(30, 5, False)], True),
            "/caps": ([(7, 2, False)], True),
            "/huge": ([(70000, 9, False)], True),
            "/allsvc": ([(20, 4, False)], True),
            "/ok}": ([(15, 3, False)], True),
            "/traced": ([(250, 2097152, False)], True),
        }
        expected_ops = {op: expected_operation(ms, detailed)
                        for op, (ms, detailed) in sorted(per_op.items())}
        self.assertOrdered(web["operations"], expected_ops, "operations")
        # Spot values straight from the numbers, in case the helper above is wrong.
        self.assertEqual(web["operations"]["/detail"]["avg"], 123)
        self.assertEqual(web["operations"]["/detail"]["wt95"], 1000)
        self.assertEqual(web["operations"]["/detail"]["histogram"]["v"], [-62, 1, -48, 1])
        self.assertNotIn("v", web["operations"]["/huge"]["histogram"])
        self.assertEqual((web["operations"]["/huge"]["avg"], web["operations"]["/huge"]["wt95"]),
                         (0, 0))

        service_wts = [m[0] for op, (ms, _) in per_op.items() if op != "/noagg" for m in ms]
        self.assertEqual(web["requests"], len(service_wts))
        self.assertEqual(web["errors"], 1)
        self.assertOrdered(web["histogram"], SERVICE_HDR.snapshot(service_wts), "web.histogram")

    def test_udp_edge_cases(self):
        backend, d = self.start()
        self.prime(d, backend)
        k = json.dumps(KEY)
        accepted = [
            ('{"apiKey":%s,"op":"/ws","wt":5,"mem":1}  \n\t ' % k).encode(),
            json.dumps({"apiKey": KEY, "op": "/nul\0\0", "wt": 6, "mem": 1}).encode(),
            json.dumps({"apiKey": KEY, "op": "?only=1", "wt": 7, "mem": 1}).encode(),
            ('{"apiKey":%s,"op":"/first","op":"/second","wt":8,"mem":1}' % k).encode(),
            # wt and mem 0: read again as a trace without "tx", so the operation is empty.
            json.dumps({"apiKey": KEY, "op": "/zero", "wt": 0, "mem": 0}).encode(),
            json.dumps({"apiKey": KEY, "tx": "/mem2m", "spans": [
                {"n": "php", "b": [0], "e": [9999], "a": {"mem": "2M"}}]}).encode(),
            json.dumps({"ApiKey": KEY, "TX": "/casekeys", "Spans": [
                {"N": "php", "B": [0], "E": [12000], "A": {"mem": "-3"}}]}).encode(),
        ]
        broken = [
            ('{"apiKey":%s,"op":"/junk","wt":5,"mem":1} x' % k).encode(),
            json.dumps({"apiKey": KEY, "op": "/errint", "wt": 5, "err": 1}).encode(),
            json.dumps({"apiKey": KEY, "op": "/str", "wt": "5"}).encode(),
            json.dumps({"apiKey": KEY, "tx": "/negid", "id": -1}).encode(),
        ]
        for m in accepted + broken + [b"null"]:
            d.udp(m)
        d.wait_log("accepted measurement", 1 + len(accepted))
        d.wait_log("JSON decode error", len(broken))
        report = self.stop_and_last_report(d, backend, 1)
        debug = report.field("metadata")["debug"]
        self.assertEqual((debug["json_errors"], debug["json_udp_errors"]), (4, 4), debug)
        self.assertEqual(debug["measurements"], 1 + len(accepted))
        ops = self.app_part(report)["services"]["web"]["operations"]
        got = {op: (v["requests"], v["max"], v["mem_max"]) for op, v in ops.items()}
        self.assertEqual(got, {"/ws": (1, 5, 1), "/nul": (1, 6, 1), "?only=1": (1, 7, 1),
                               "/second": (1, 8, 1), "": (1, 0, 0), "/mem2m": (1, 9, 0),
                               "/casekeys": (1, 12, 0)})

    def test_trace_edge_cases(self):
        backend, d = self.start(extra=["-disable-server-metrics"])
        self.prime(d, backend)  # answered without configuration: every trace is kept outright

        stack = [{"function": "fn", "class": ""}]
        stacked = [span("php", 0, 50000, {"user": "bob"}, 1, stack)] + [
            span("custom", i, i + 1, {}, i + 1, stack) for i in range(1, 7)]
        d.send(trace_msg("/stacks", stacked, ident=1))
        many = [span("php", 0, 900000, {"om.ref": "ref-1", "user": "bob", "mem": "12 "}, 1)] + [
            span("c", i, i + 1, None, i + 1) for i in range(1, 1600)]
        d.send(trace_msg("/many", many, ident=2))
        d.send(trace_msg("/badurl", [span("php", 0, 1000, {}, 1),
                                     span("http", 1, 2, {"url": "http://[::1", "method": "GET"},
                                          2)], ident=3))
        d.send(trace_msg("/profdata", [span("php", 0, 1000, {}, 1)], ident=4,
                         profdata={"main()": {"ct": 1, "wt": 1000, "mu": 3},
                                   "main()==>f": {"ct": 2, "wt": 400, "mu": 1}}))
        d.send({"type": "trace", "payload": {"ID": 5, "APIKEY": KEY, "TX": "/upper",
                                             "SPANS": [span("php", 0, 2000, {}, 1)]}})
        # Two messages on one connection: only the first one counts.
        two = json.dumps(trace_msg("/one", [span("php", 0, 1000, {}, 1)], ident=6)) + \
            json.dumps(trace_msg("/two", [span("php", 0, 1000, {}, 1)], ident=7))
        d.send(two.encode())
        # No span: nothing at all. A root span without an end: measured, not sent.
        d.send(trace_msg("/nospans", [], ident=8))
        d.send(trace_msg("/noend", [{"n": "php", "b": [0], "e": [], "a": {}, "i": 1}], ident=9))
        d.send(b"null")
        d.wait_log("Trace has no spans and is skipped.")
        singles = backend.wait(SINGLE, 6)
        d.wait_log("received log profile", 7)
        time.sleep(0.3)
        report = self.stop_and_last_report(d, backend, 1)

        by_op = {r.headers["x-profiler-op"]: r.body for r in backend.of(SINGLE)}
        self.assertEqual(sorted(by_op), ["/badurl", "/many", "/one", "/profdata", "/stacks",
                                         "/upper"])
        st = by_op["/stacks"]
        self.assertEqual(["stack" in s for s in st["spans"]], [True] * 5 + [False] * 2)
        self.assertEqual(st["cid"], "user-bob")
        many = by_op["/many"]
        self.assertEqual(len(many["spans"]), 1510)
        self.assertEqual(many["spans"][0]["a"]["trunc_spans"], "90")
        self.assertEqual((many["cid"], many["mem"], many["wt"]), ("ref-1", 0, 900))
        self.assertEqual(by_op["/badurl"]["spans"][1]["a"], {"method": "GET"})
        self.assertEqual(by_op["/profdata"]["data"],
                         {"main()": {"ct": 1, "wt": 1000, "mu": 3},
                          "main()==>f": {"ct": 2, "wt": 400, "mu": 1}})
        self.assertEqual((by_op["/upper"]["id"], by_op["/upper"]["wt"]), (5, 2))

        meta = report.field("metadata")
        self.assertEqual((meta["debug"]["profiles"], meta["debug"]["user_profiles"]), (6, 2))
        self.assertEqual(meta["debug"]["json_socket_errors"], 0)
        ops = self.app_part(report)["services"]["web"]["operations"]
        self.assertEqual(sorted(ops), ["/badurl", "/many", "/noend", "/one", "/profdata",
                                       "/stacks", "/upper"])
        self.assertEqual((ops["/noend"]["requests"], ops["/noend"]["max"]), (1, 0))

    def test_robustness(self):
        backend, d = self.start()
        self.prime(d, backend)
        # Invalid UTF-8 in a name must never make the report invalid JSON.
        d.udp(b'{"apiKey":"' + KEY.encode() + b'","op":"/bad\xff","wt":5,"mem":1}')
        # Many clients at once: 40 connections and 200 datagrams.
        threads = [threading.Thread(target=d.send, args=(trace_msg(
            "/par", [span("php", 0, 1000, {}, 1)], ident=i),)) for i in range(40)]
        for t in threads:
            t.start()
        for i in range(200):
            d.udp({"apiKey": KEY, "op": "/burst", "wt": i % 50, "mem": 1})
            if i % 50 == 49:
                time.sleep(0.01)
        for t in threads:
            t.join(WAIT_SECONDS)
        # A big message: 20000 spans (over 1 MB) in one trace.
        big = [span("php", 0, 5000, {}, 1)] + [
            span("custom", i, i + 1, {"k": "v" * 40}, i + 1) for i in range(1, 20000)]
        d.send(trace_msg("/bigmsg", big, ident=99))
        d.wait_log("received log profile", 41)
        # A client that never finishes its message must not hold up the stop.
        hang = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hang.settimeout(WAIT_SECONDS)
        hang.connect(d.sock)
        hang.sendall(b'{"type":"trace","payload":{"id":1,')
        try:
            backend.wait(SINGLE, 41)
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline and d.text().count("accepted measurement") < 202:
                time.sleep(0.02)
            report = self.stop_and_last_report(d, backend, 1)
        finally:
            hang.close()
        ops = self.app_part(report)["services"]["web"]["operations"]
        self.assertEqual(ops["/burst"]["requests"], 200)
        self.assertEqual(ops["/par"]["requests"], 40)
        self.assertEqual(ops["/bigmsg"]["requests"], 1)
        bad = [op for op in ops if op.startswith("/bad")]
        if bad:  # read with the bad byte replaced, or counted as undecodable
            self.assertEqual(bad, ["/bad\ufffd"])
        else:
            self.assertEqual(report.field("metadata")["debug"]["json_udp_errors"], 1)
        big_single = [r for r in backend.of(SINGLE) if r.headers["x-profiler-op"] == "/bigmsg"]
        self.assertEqual(len(big_single), 1)
        self.assertEqual(len(big_single[0].body["spans"]), 1510)

    # --- 2. Socket messages ---------------------------------------------------

    def test_single_trace_is_prepared_and_sent(self):
        backend, d = self.start(extra=["-disable-server-metrics"])
        mode = stat.S_IMODE(os.stat(d.sock).st_mode)
        self.assertEqual(mode, 0o666, oct(mode))

        spans = [
            span("php", 0, 100000, {"mem": "4096", "php": "8.2.1", "xhpv": "1.0",
                                   "title": "GET /users"}, 1),
            span("sql", 1000, 5000, {"sql": "SELECT id, name FROM users WHERE id = 5"}, 2,
                 [{"function": "query", "class": "PDO"}]),
            span("sql", 10000, 11000, {"sql": "SELECT * FROM orders WHERE id = 1"}, 3),
            span("sql", 12000, 13000, {"sql": "SELECT * FROM orders WHERE id = 2"}, 4),
            span("sql", 14000, 15000, {"sql": "SELECT * FROM orders WHERE id = 3"}, 5),
            span("http", 16000, 17000, {"url": "https://api.example.com/v1/x?y=2",
                                        "method": "POST"}, 6),
            span("http", 18000, 19000, {"url": "http://10.0.0.5/api?x=1", "method": "GET"}, 7),
            span("custom", 20000, 21000, None, 8),
        ]
        d.send(trace_msg("/users?x=1", spans, ident=18446744073709551615, pid=7, sid=3, rid=9))
        single = backend.wait(SINGLE)[0]
        backend.wait(REPORT)
        self.assertIsNone(single.error)

        self.assertEqual(single.headers["x-profiler-key"], sha256_key(KEY))
        self.assertEqual(len(single.headers["x-profiler-key"]), 44)
        self.assertEqual(single.headers["x-profiler-op"], "/users")
        self.assertEqual(single.headers["content-type"], "application/json+gzip")
        self.assertEqual(single.headers["content-transfer-encoding"], "base64")
        self.assertTrue(single.headers["user-agent"].startswith("Ombrexa Profiler Daemon ("),
                        single.headers)
        self.assertTrue(single.headers["user-agent"].endswith(") 1.5.19"), single.headers)
        # The trace id must pass digit for digit, never through a double.
        self.assertIn(b'"id":18446744073709551615', gzip.decompress(base64.b64decode(single.raw)))

        expected = {
            "apiKey": sha256_key(KEY),
            "op": "/users",
            "data": {"main()": {"ct": 1, "wt": 100000, "mu": 0}},
            "server": HOST,
            "env": ENV,
            "wt": 100,
            "mem": 4096,
            "err": False,
            "service": "",
            "spans": [
                {"n": "php", "b": [0], "e": [100000], "a": {"mem": "4096", "title": "GET /users"},
                 "i": 1},
                {"n": "sql", "b": [1000], "e": [5000], "a": {"title": "SELECT users"}, "i": 2,
                 "stack": [{"function": "query", "class": "PDO"}]},
                {"n": "sql", "b": [10000, 12000, 14000], "e": [11000, 13000, 15000],
                 "a": {"n+1": "1", "title": "SELECT orders"}, "i": 3},
                {"n": "http", "b": [16000], "e": [17000],
                 "a": {"method": "POST", "path": "", "title": "POST api.example.com"}, "i": 6},
                {"n": "http", "b": [18000], "e": [19000],
                 "a": {"method": "GET", "path": "/api", "query": "x=1", "title": "GET 10.0.0.5"},
                 "i": 7},
                {"n": "custom", "b": [20000], "e": [21000], "a": None, "i": 8},
            ],
            "vars": {"php": "8.2.1", "xhpv": "1.0"},
            "id": 18446744073709551615,
            "pid": 7,
            "sid": 3,
            "rid": 9,
        }
        self.assertOrdered(single.body, expected, "profile")

        # The early report carries the trace's measurement and the "php"/"xhpv" variables.
        meta = backend.of(REPORT)[0].field("metadata")
        self.assertEqual((meta["vars"]["php"], meta["vars"]["xhpv"]), ("8.2.1", "1.0"))
        op = self.app_part(backend.of(REPORT)[0])["services"]["web"]["operations"]["/users"]
        self.assertEqual((op["requests"], op["max"], op["mem_max"]), (1, 100, 4096))

        # A ready-made profile is taken as received (only its operation is cleaned); its
        # "dev-" correlation id keeps it outright. "keep" has no JSON form and is ignored.
        d.send({"type": "profile", "payload": {
            "uid": "u-1", "apiKey": KEY, "op": "/ready?a=b", "data": None, "server": "x",
            "env": "y", "wt": 99, "mem": 5, "err": True, "service": "",
            "spans": [span("php", 0, 3000, {"k": "<&>"}, 1)], "ot": 3, "cid": "dev-9",
            "id": 77, "keep": True}})
        ready = backend.wait(SINGLE, 2)[1]
        self.assertEqual(ready.headers["x-profiler-op"], "/ready")
        self.assertOrdered(ready.body, {
            "uid": "u-1", "apiKey": sha256_key(KEY), "op": "/ready", "data": None,
            "server": HOST, "env": ENV, "wt": 3, "mem": 5, "err": True, "service": "",
            "spans": [{"n": "php", "b": [0], "e": [3000], "a": {"k": "<&>"}, "i": 1}],
            "ot": 3, "cid": "dev-9", "id": 77}, "profile")
        self.assertIn(rb'"a":{"k":"\u003c\u0026\u003e"}',
                      gzip.decompress(base64.b64decode(ready.raw)))

        # Envelopes without or with an unknown type are dropped without counting.
        d.send({"payload": {}})
        d.send({"type": "bogus", "payload": {}})
        d.wait_log("WARNING: Incompatible Ombrexa PHP Client and Daemon, update the Profiler "
                   "PHP Client to the latest version.")
        d.wait_log("Unknown type 'bogus'")

        # Malformed socket messages are counted in the next report.
        d.send(b'{"type":"trace","payload":{"id":-1}}')
        d.send(b"{not json")
        d.send(b"")
        d.wait_log("JSON decode error", 3)
        report = self.stop_and_last_report(d, backend, 1)
        debug = report.field("metadata")["debug"]
        self.assertEqual((debug["json_errors"], debug["json_socket_errors"], debug["json_udp_errors"]),
                         (3, 3, 0), debug)
        self.assertEqual((debug["has_seen_socket_traffic"], debug["profiles"]), (1, 2), debug)
        self.assertEqual(backend.of(SINGLE)[2:], [])
        self.assertEqual(backend.of(BATCH), [])
        self.assertFalse(os.path.exists(d.pidfile), "PID file left after stop")

    def test_errors_are_grouped_by_fingerprint(self):
        backend, d = self.start(report_answers=[config_answer({
            "app": {"errors": True, "errorsCode": True}})])
        php = os.path.join(d.tmp, "app.php")
        lines = ["<?php", "// demo", "function f() {",
                 "    throw new RuntimeException('bad thing');", "}",
                 "function g() { f(); }", "g();", '$a = "x";', "$b = 'y';",
                 "// ten", "// eleven", "// twelve", "// thirteen", "// fourteen"]
        with open(php, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.prime(d, backend)

        # An "error" message whose text carries a stack trace.
        d.send({"type": "error", "payload": {
            "apiKey": KEY, "op": "/err?x=1",
            "error": {"message": "Uncaught RuntimeException: bad thing\nStack trace:\n"
                                 "#0 %s(6): f()\n#1 %s(7): g()\n#2 {main}" % (php, php),
                      "type": "RuntimeException", "file": php, "line": 4}}})
        # A plain PHP error: numeric type, no frames, so it is grouped by its source.
        d.send({"type": "error", "payload": {
            "apiKey": KEY, "op": "/notice", "service": "all",
            "error": {"message": "Undefined variable $x", "type": 8, "file": "/app/y.php",
                      "line": 9}}})
        # Two failed traces with the same call path, in two operations.
        for i, op in enumerate(["/fail", "/fail2"]):
            root = span("php", 0, 50000, {
                "err_msg": "Division by zero", "err_exception": "DivisionByZeroError",
                "err_source": "/app/x.php:12", "mem": "100",
                "err_trace": "#0 /app/x.php(12): divide(1, 0)\n#1 /app/index.php(3): run()\n"
                             "#2 {main}"}, 1)
            d.send(trace_msg(op, [root, span("custom", 10, 20, None, 2)], ident=100 + i))
            d.wait_log("accepted error.", 2 + i)  # keeps "/fail2" the latest occurrence
        # Frames sent as a list are kept as received (arguments too); a client fingerprint
        # wins; the source of eval'd code is reduced to the file and its line.
        d.send({"type": "error", "payload": {
            "apiKey": KEY, "op": "/eval", "error": {
                "source": "/app/a.php(12) : eval()'d code:1", "message": "in eval",
                "type": "ParseError", "file": "/app/a.php", "line": 12, "fingerprint": "client-fp",
                "trace": [{"function": "h", "arguments": ["1", "x"], "file": "/app/a.php",
                           "line": 12, "code": ""}]}}})
        d.wait_log("accepted error.", 5)

        report = self.stop_and_last_report(d, backend, 1)
        self.assertEqual(report.field("metadata")["debug"]["errors"], 5)
        app = self.app_part(report)

        def frame(fn, file, line, code):
            return {"function": fn, "arguments": None, "file": file, "line": line, "code": code}

        fp_exception = md5_fingerprint("RuntimeException" + "..." + "f" + "g")
        fp_failed = md5_fingerprint("DivisionByZeroError" + "divide" + "run")
        expected = {
            fp_exception: {
                "error": {
                    "source": "%s:4" % php, "file": php, "line": 4, "type": "RuntimeException",
                    "trace": [frame("...", php, 4, code_excerpt(lines, 4)),
                              frame("f", php, 6, code_excerpt(lines, 6)),
                              frame("g", php, 7, code_excerpt(lines, 7))],
                    "message": "Uncaught RuntimeException: bad thing",
                    "annotations": None,
                    "fingerprint": fp_exception},
                "ops": {"/err": 1}, "num": 1, "service": "web"},
            fp_failed: {
                "error": {
                    "source": "/app/x.php:12", "file": "", "line": 0,
                    "type": "DivisionByZeroError",
                    "trace": [frame("divide(1, 0)", "/app/x.php", 12, ""),
                              frame("run()", "/app/index.php", 3, "")],
                    "message": "Division by zero",
                    "annotations": {"mem": "100"},
                    "fingerprint": fp_failed},
                "ops": {"/fail": 1, "/fail2": 1}, "num": 2, "service": "web"},
            "/app/y.php:9": {
                "error": {"source": "/app/y.php:9", "file": "/app/y.php", "line": 9, "type": 8,
                          "trace": None, "message": "Undefined variable $x", "annotations": None},
                "ops": {"/notice": 1}, "num": 1, "service": "web"},
            "client-fp": {
                "error": {"source": "/app/a.php:12", "file": "/app/a.php", "line": 12,
                          "type": "ParseError",
                          "trace": [{"function": "h", "arguments": ["1", "x"],
                                     "file": "/app/a.php", "line": 12, "code": ""}],
                          "message": "in eval", "annotations": None,
                          "fingerprint": "client-fp"},
                "ops": {"/eval": 1}, "num": 1, "service": "web"},
        }
        self.assertOrdered(app["errors"], dict(sorted(expected.items())), "errors")
        # The excerpt is real: line 4 of the file with its quoted text masked.
        self.assertIn('\n    throw new RuntimeException("...");\n',
                      app["errors"][fp_exception]["error"]["trace"][0]["code"])
        ops = app["services"]["web"]["operations"]
        # Operations that only errors named are not reported; failed traces count as errors.
        self.assertEqual(sorted(ops), ["/fail", "/fail2"])
        self.assertEqual((ops["/fail"]["requests"], ops["/fail"]["errors"]), (1, 1))
        self.assertEqual(app["services"]["web"]["errors"], 2)

    def test_configured_filters_for_errors_operations_and_services(self):
        backend, d = self.start(report_answers=[config_answer({"app": {
            "errors": True, "features": {"groups": False}, "ignored_exceptions": {"IgnoredEx": 1},
            "ops": {"/ignored": {"i": 60, "f": 1}}}})])
        self.prime(d, backend)
        # Ignored operation (flag 1): neither its measurement nor its trace counts anywhere.
        d.udp({"apiKey": KEY, "op": "/ignored", "wt": 10, "mem": 1})
        # "groups" (even false) lets services other than "web" in.
        d.udp({"apiKey": KEY, "op": "/svc", "wt": 40, "mem": 2, "service": "api"})
        d.wait_log("accepted measurement", 3)
        d.send(trace_msg("/ignored", [span("php", 0, 1000, {"om.ref": "dev-ig"}, 1)], ident=1))
        d.wait_log("received log profile", 1)
        # Memory exhaustion: the error is kept, the trace is not.
        d.send(trace_msg("/oom", [span("php", 0, 1000, {
            "om.ref": "dev-oom", "err_exception": "Error",
            "err_msg": "Allowed memory size of 134217728 bytes exhausted (tried to allocate 8 bytes)",
            "err_trace": "#0 /a.php(3): big()\n#1 {main}"}, 1)], ident=2))
        d.wait_log("accepted error.", 1)
        # An ignored exception class: the error is dropped and the trace no longer counts
        # as failed.
        d.send(trace_msg("/ign-ex", [span("php", 0, 1000, {
            "om.ref": "dev-ie", "err_exception": "IgnoredEx", "err_msg": "nope"}, 1)], ident=3))
        d.wait_log("accepted log profile", 1)
        d.send({"type": "error", "payload": {"apiKey": KEY, "op": "/e1", "error": {
            "message": "ignored", "type": "IgnoredEx", "file": "/i.php", "line": 1}}})
        d.send({"type": "error", "payload": {"apiKey": KEY, "op": "/e2", "service": "worker",
                                             "error": {"message": "kept", "type": "OtherEx",
                                                       "file": "/w.php", "line": 2}}})
        d.wait_log("accepted error.", 2)
        d.wait_log("Ignored exception IgnoredEx (IgnoredEx)", 3)

        singles = backend.of(SINGLE)
        self.assertEqual([r.headers["x-profiler-op"] for r in singles], ["/ign-ex"])
        self.assertIs(singles[0].body["err"], False)
        self.assertEqual(singles[0].body["spans"][0]["a"],
                         {"err_exception": "IgnoredEx", "err_msg": "nope", "om.ref": "dev-ie"})

        report = self.stop_and_last_report(d, backend, 1)
        app = self.app_part(report)
        services = app["services"]
        self.assertEqual(list(services), ["api", "web", "worker"])
        self.assertEqual(list(services["api"]["operations"]), ["/svc"])
        self.assertEqual(list(services["web"]["operations"]), ["/ign-ex"])
        self.assertEqual(services["web"]["operations"]["/ign-ex"]["errors"], 0)
        self.assertOrdered(services["worker"], {
            "operations": {}, "histogram": {"ltv": 1, "htv": 60000, "sf": 2}, "requests": 0,
            "errors": 0}, "worker")
        oom = md5_fingerprint("php:memory")
        self.assertEqual(sorted(app["errors"]), sorted([oom, "/w.php:2"]))
        self.assertEqual(app["errors"][oom]["ops"], {"/oom": 1})
        self.assertEqual(app["errors"][oom]["error"]["fingerprint"], oom)
        self.assertEqual(app["errors"]["/w.php:2"]["service"], "worker")

    # --- 3. Configuration answers ---------------------------------------------

    def test_rate_limit_allows_one_single_trace_per_period(self):
        backend, d = self.start(report_answers=[config_answer({"rateLimit": 1})])
        self.prime(d, backend)
        for i in range(3):
            root = span("php", 0, 2000 * (i + 1), {"om.ref": "dev-%d" % i}, 1)
            d.send(trace_msg("/limited", [root], ident=i + 1))
        d.wait_log("accepted log profile", 3)
        d.wait_log("Sent 1 requests this minute with a rate limit of 1")
        time.sleep(1.0)  # room for the two traces over the limit to show up if they are sent
        singles = backend.of(SINGLE)
        self.assertEqual(len(singles), 1, singles)
        self.assertEqual(singles[0].body["cid"][:4], "dev-")

        report = self.stop_and_last_report(d, backend, 1)
        meta = report.field("metadata")
        self.assertEqual(meta["req"], 1)
        self.assertEqual((meta["debug"]["profiles"], meta["debug"]["user_profiles"]), (3, 3))
        self.assertEqual(self.app_part(report)["services"]["web"]["operations"]["/limited"]
                         ["requests"], 3)

    def test_answer_without_ok_applies_nothing(self):
        answer = config_answer({"rev": 9, "rateLimit": 0, "key_hash_algorithm": "none",
                                "app": {"errors": True}})
        answer["ok"] = False
        backend, d = self.start(report_answers=[answer])
        self.prime(d, backend)
        time.sleep(0.3)  # the answer would be applied by now
        d.send({"type": "error", "payload": {"apiKey": KEY, "op": "/e", "error": {
            "message": "m", "type": "E", "file": "/f.php", "line": 1}}})
        d.wait_log("Discard error when errors are disabled.")
        d.send(trace_msg("/t", [span("php", 0, 1000, {}, 1)], ident=1))
        single = backend.wait(SINGLE)[0]  # rate limit still 60
        self.assertEqual(single.headers["x-profiler-key"], sha256_key(KEY))
        report = self.stop_and_last_report(d, backend, 1)
        self.assertEqual(report.field("metadata")["lastRev"], 0)
        self.assertEqual(self.app_part(report)["errors"], {})

    def test_key_hash_algorithm_none(self):
        # Switched by a configuration answer: hashed before, raw after.
        backend, d = self.start(report_answers=[config_answer({"key_hash_algorithm": "none"})])
        d.send(trace_msg("/first", [span("php", 0, 1000, {}, 1)], ident=1))
        backend.wait(REPORT)
        d.wait_log("Updating configuration for ")
        d.send(trace_msg("/second", [span("php", 0, 1000, {"om.ref": "dev-x"}, 1)], ident=2))
        singles = backend.wait(SINGLE, 2)
        by_op = {r.headers["x-profiler-op"]: r for r in singles}
        self.assertEqual(by_op["/first"].headers["x-profiler-key"], sha256_key(KEY))
        self.assertEqual(by_op["/second"].headers["x-profiler-key"], KEY)
        self.assertEqual(by_op["/second"].body["apiKey"], KEY)
        self.assertEqual(by_op["/second"].body["cid"], "dev-x")
        self.assertEqual(d.stop(), 0)

        # Learnt at start-up from GET /api/config; this daemon listens on TCP.
        backend, d = self.start(algorithm="none", tcp=True)
        d.send(trace_msg("/raw", [span("php", 0, 1000, {}, 1)], ident=3))
        single = backend.wait(SINGLE)[0]
        self.assertEqual(single.headers["x-profiler-key"], KEY)
        self.assertEqual(single.body["apiKey"], KEY)
        self.assertEqual(d.stop(), 0)

    def test_held_traces_go_out_as_a_batch_with_the_last_report(self):
        backend, d = self.start(extra=["-disable-server-metrics"], report_answers=[config_answer({
            "app": {"num_keep_traces": 2, "ops": {"/held": {"i": 60, "w": 1.0, "f": 2}}}})])
        self.prime(d, backend)
        # Wall times 200, 1200, 700 and 100 ms: wantness 1, 3, 2 and 1. The strategy keeps
        # the two most wanted (1200, 700) and refuses the last one.
        for i, wt in enumerate([200, 1200, 700, 100]):
            spans = [span("php", 0, wt * 1000, {"php": "8.3", "mem": "64"}, 1),
                     span("sql", 100, 300, {"sql": "SELECT a FROM t%d" % i}, 2)]
            d.send(trace_msg("/held", spans, ident=50 + i, profdata={
                "main()": {"ct": 1, "wt": wt * 1000, "mu": 5}}))
            d.wait_log("summarize log profile" if i < 3 else "discarded log profile",
                       i + 1 if i < 3 else 1)
        self.assertEqual(backend.of(SINGLE), [])

        report = self.stop_and_last_report(d, backend, 1)
        meta = report.field("metadata")
        self.assertEqual(meta["debug"]["discarded_profiles"], 1)
        self.assertEqual(meta["debug"]["traces"], 0)  # counted in the next report only
        self.assertEqual(self.app_part(report)["services"]["web"]["operations"]["/held"]
                         ["requests"], 4)
        batch = backend.wait(BATCH)
        self.assertEqual(len(batch), 1, batch)
        batch = batch[0]
        self.assertIsNone(batch.error)
        self.assertTrue(all(h.count("\r\n") == 0 and h.startswith("Content-Disposition: form-data")
                            for h in batch.part_headers), batch.part_headers)
        self.assertEqual([n for n, _ in batch.fields], ["metadata", KEY])
        self.assertOrdered(batch.field("metadata"),
                           {"apps": [{"apiKey": KEY, "hasNonDefaultOp": True}], "env": ENV},
                           "batch metadata")
        traces = batch.field(KEY)
        self.assertEqual([t["wt"] for t in traces], [1200, 700])
        for t, i in zip(traces, [1, 2]):
            self.assertOrdered(t, {
                "apiKey": sha256_key(KEY), "op": "/held", "data": {}, "server": HOST, "env": ENV,
                "wt": t["wt"], "mem": 64, "err": False, "service": "",
                "spans": [{"n": "php", "b": [0], "e": [t["wt"] * 1000], "a": {"mem": "64"},
                           "i": 1},
                          {"n": "sql", "b": [100], "e": [300], "a": {"title": "SELECT t%d" % i},
                           "i": 2}],
                "id": 50 + i}, "held trace")

    def test_full_trace_batches_go_out_before_the_report(self):
        backend, d = self.start(report_answers=[config_answer({"app": {
            "low_volume": True, "num_keep_traces": 2, "traces_batch": 1}})])
        self.prime(d, backend)
        # Keep-all strategy: the first two traces are held, the third is refused.
        for i in range(3):
            spans = [span("php", 0, 1000 * (i + 1), {}, 1), span("custom", 1, 2, {}, 2)]
            d.send(trace_msg("default", spans, ident=10 + i))
            d.wait_log("summarize log profile" if i < 2 else "discarded log profile",
                       i + 1 if i < 2 else 1)
        self.stop_and_last_report(d, backend, 1)
        after_prime = [r.path for r in backend.requests if r.method == "POST"][1:]
        self.assertEqual(after_prime, [BATCH, BATCH, REPORT])
        batches = backend.of(BATCH)
        for b, ident in zip(batches, [10, 11]):
            self.assertIsNone(b.error)
            self.assertOrdered(b.field("metadata"),
                               {"apps": [{"apiKey": KEY, "hasNonDefaultOp": False}], "env": ENV},
                               "batch metadata")
            self.assertEqual([t["id"] for t in b.field(KEY)], [ident])

    # --- 4. Dry run -----------------------------------------------------------

    def test_dryrun_sends_nothing_but_the_config_fetch(self):
        backend, d = self.start(extra=["-dryrun"])
        d.udp({"apiKey": KEY, "op": "/dry", "wt": 10, "mem": 1})
        d.send(trace_msg("/dry", [span("php", 0, 1000, {}, 1)], ident=1))
        d.wait_log("Could not send performance data: Running in dry mode")
        d.wait_log("accepted log profile")
        self.assertEqual(d.stop(), 0)
        self.assertIn("Could not send performance data: Running in dry mode", d.text())
        self.assertEqual([(r.method, r.path) for r in backend.requests],
                         [("GET", "/api/config")])


def main():
    global DAEMON
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    DAEMON = os.path.abspath(sys.argv[1])
    argv = [sys.argv[0]] + sys.argv[2:]
    program = unittest.main(argv=argv, exit=False, verbosity=2)
    r = program.result
    failed = len(r.failures) + len(r.errors) + len(r.unexpectedSuccesses)
    passed = r.testsRun - failed - len(r.skipped)
    note = " (%d expected failures)" % len(r.expectedFailures) if r.expectedFailures else ""
    print("%d passed, %d failed%s" % (passed, failed, note))
    return 0 if r.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
