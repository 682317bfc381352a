#!/usr/bin/env python3
"""Load runs of the daemon against a stub backend on loopback.

Starts the real daemon (its UDP port and Unix socket in a temp dir, a PID file
there too) against a stub backend on 127.0.0.1 that answers "/api/config" and
decodes every report (multipart, base64 + gzip parts), sends load with
ombrexa-load, waits until the daemon is idle, stops it with SIGTERM and prints
what was sent against what the reports hold (count and wall-time sum), the loss,
the daemon's CPU (utime + stime from /proc/PID/stat, before/after the load) per
million datagrams or per trace, and its peak RSS (VmHWM). The counting receiver
udp_recv is measured in the same run, with the same sender, for the ratio.

Modes:
  udp-paced   N datagrams at a paced rate, daemon and counting receiver in turn
  udp-blast   the receiver's blast rate, then the daemon's zero-loss rate found
              by trying paced rates below it
  traces      N trace messages at a paced rate (0: as fast as the clients go)

Examples (from the repository root, RelWithDebInfo build in build-x):
  tools/load/run.py udp-paced --daemon build-x/ombrexa-daemon --udp-recv /tmp/bin/udp_recv \\
      --rate 10000 --count 300000 --rounds 3
  tools/load/run.py udp-blast --daemon build-x/ombrexa-daemon --udp-recv /tmp/bin/udp_recv
  tools/load/run.py traces --daemon build-x/ombrexa-daemon --rate 10000 --count 100000

Every wait is bounded; a run that overstays is killed and reported as failed.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

API_KEYS = [
    "5f2b8c1e9a7d4e03b6c1f0a2d9e8b7c4",
    "a91c3e5f7b2d4068c8e0f1a3b5d7e9c2",
    "0d4e6f8a1b3c5e7092b4d6f8a0c2e4f6",
]
WARMUP_OP = "/load-warmup"  # one datagram per key before the load, kept out of the sums
TRACE_OP_PREFIX = "/shop/"
REPORT = "/api/performance/multipart"
BATCH = "/api/profile/create/multipart"
SINGLE = "/api/profile/create"
START_TIMEOUT = 20  # daemon up and listening
STOP_TIMEOUT = 30  # SIGTERM to exit, last report included
SETTLE_TIMEOUT = 30  # load sent to daemon idle
FIRST_REPORT_TIMEOUT = 65  # warm-up to the first report (the report timer's first tick: <= 59 s)
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg):
    print(msg, flush=True)


# --- Stub backend ------------------------------------------------------------

def app_config():
    """Settings of one application as a backend answers them: realistic values;
    "groups" so that CLI jobs (service "cli") are aggregated too; the trace
    operations /shop/N are tracked (the sampling strategy may hold their traces)."""
    ops = {"%s%d" % (TRACE_OP_PREFIX, i): {"i": 60, "t": 500, "w": 1.0, "ign": False, "f": 2}
           for i in range(20)}
    return {"errors": True, "errorsCode": False, "realtime": True, "tx_details": True,
            "num_keep_traces": 5, "traces_batch": 25, "no_span_sql_http": False,
            "num_max_spans": 1500, "max_num_stacktraces": 5, "features": {"groups": True},
            "ops": ops}


def config_answer(app_config_mode):
    """The answer to every report. "none": no application settings, so the daemon
    never has its applications' configuration and keeps every trace outright
    (prepared and submitted on its own, under the rate limit)."""
    apps = {k: app_config() for k in API_KEYS} if app_config_mode == "tracked" else {}
    return {"ok": True, "rev": 1, "rateLimit": 60, "key_hash_algorithm": "sha256",
            "submit_interval": 60, "config": apps}


class Totals:
    def __init__(self):
        self.count = 0  # measurements in the reports, without the warm-up
        self.wt = 0  # their wall-time sum (ms)
        self.trace_count = 0  # of which operations /shop/N (the traces' measurements)
        self.trace_wt = 0
        self.warmup = 0
        self.reports = 0
        self.batch_traces = 0
        self.single_traces = 0
        self.json_errors = 0
        self.decode_errors = []


class StubBackend:
    """Answers GET /api/config with the key-hash algorithm, every report with a
    configuration for the three load keys, and adds up what the reports hold."""

    def __init__(self, app_config_mode="tracked"):
        self.totals = Totals()
        self.answer_body = config_answer(app_config_mode)
        self.lock = threading.Condition()
        self.busy = 0
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, obj):
                body = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.answer({"key_hash_algorithm": "sha256"})

            def do_POST(self):
                with stub.lock:
                    stub.busy += 1
                try:
                    raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                    path = self.path.split("?", 1)[0]
                    stub.record(path, self.headers.get("Content-Type", ""), raw)
                    if path == REPORT:
                        self.answer(stub.answer_body)
                    else:
                        self.answer({})
                finally:
                    with stub.lock:
                        stub.busy -= 1
                        stub.lock.notify_all()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    @staticmethod
    def multipart(ctype, raw):
        """[(name, bytes)] of a multipart/form-data body; parts other than
        "metadata" decoded from base64 + gzip."""
        m = re.match(r"multipart/form-data; boundary=(\S+)", ctype)
        if not m:
            raise ValueError("not multipart: %r" % ctype)
        sep = b"--" + m.group(1).encode()
        chunks = raw.split(sep)
        if chunks[0] != b"" or not chunks[-1].startswith(b"--"):
            raise ValueError("bad multipart framing")
        out = []
        for chunk in chunks[1:-1]:
            head, _, data = chunk.partition(b"\r\n\r\n")
            if data.endswith(b"\r\n"):
                data = data[:-2]
            name = re.search(rb'name="((?:[^"\\]|\\.)*)"', head).group(1).decode()
            if name != "metadata":
                data = gzip.decompress(base64.b64decode(data, validate=True))
            out.append((name, data))
        return out

    def record(self, path, ctype, raw):
        t = Totals()
        try:
            if path == REPORT:
                t.reports = 1
                for name, data in self.multipart(ctype, raw):
                    doc = json.loads(data)
                    if name == "metadata":
                        t.json_errors = int((doc.get("debug") or {}).get("json_errors", 0) or 0)
                        continue
                    for services in doc.values():
                        for service in (services.get("services") or {}).values():
                            for op, agg in (service.get("operations") or {}).items():
                                n, wt = agg.get("requests", 0), agg.get("impact", 0)
                                if op == WARMUP_OP:
                                    t.warmup += n
                                    continue
                                t.count += n
                                t.wt += wt
                                if op.startswith(TRACE_OP_PREFIX):
                                    t.trace_count += n
                                    t.trace_wt += wt
            elif path == BATCH:
                for name, data in self.multipart(ctype, raw):
                    if name != "metadata":
                        t.batch_traces += len(json.loads(data))
            elif path == SINGLE:
                t.single_traces = 1
        except Exception as e:  # counted and shown; the run is then not trusted
            t.decode_errors.append("%s %s: %r" % (path, type(e).__name__, e))
        with self.lock:
            s = self.totals
            for k in ("count", "wt", "trace_count", "trace_wt", "warmup", "reports",
                      "batch_traces", "single_traces"):
                setattr(s, k, getattr(s, k) + getattr(t, k))
            s.json_errors = max(s.json_errors, t.json_errors)
            s.decode_errors += t.decode_errors
            self.lock.notify_all()

    def wait(self, cond, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not cond(self.totals):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def wait_idle(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.busy:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True


# --- Processes ---------------------------------------------------------------

def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pinner(cpus):
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def proc_status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples the daemon's thread count every 0.1 s while the load runs: the
    peak shows whether work piles up in threads instead of queues."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_event.wait(0.1):
            try:
                self.peak_threads = max(self.peak_threads, proc_status_kb(self.pid, "Threads"))
            except OSError:
                return

    def stop(self):
        self.stop_event.set()
        self.thread.join(5)
        return self.peak_threads


def udp_kernel_drops(port):
    """The kernel's drop counter of the UDP socket bound to 127.0.0.1:port (datagrams
    that found its receive buffer full), from /proc/net/udp; -1 when not found."""
    want = "0100007F:%04X" % port
    try:
        with open("/proc/net/udp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if len(cols) >= 13 and cols[1] == want:
                    return int(cols[12])
    except OSError:
        pass
    return -1


def parse_kv(line):
    return {k: v for k, v in re.findall(r"(\w+)=(\S+)", line)}


def run_load(args, load_args, timeout):
    cmd = [args.load] + load_args
    if args.pin_load:
        cmd += ["--pin", ",".join(str(c) for c in args.pin_load)]
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           text=True)
    except subprocess.TimeoutExpired:
        raise RuntimeError("ombrexa-load did not end within %d s" % timeout)
    out = parse_kv(p.stdout)
    if "sent" not in out:
        raise RuntimeError("ombrexa-load failed (%d): %s %s" % (p.returncode, p.stdout, p.stderr))
    out["rc"] = p.returncode
    return out


class Daemon:
    """The daemon under test in a temp dir of its own."""

    def __init__(self, args, stub):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="h8load", dir="/tmp")
        self.sock = os.path.join(self.tmp, "d.sock")
        self.log = os.path.join(self.tmp, "d.log")
        self.udp_port = free_port(socket.SOCK_DGRAM)
        cmd = [args.daemon, "-server", stub.url, "-udp", "127.0.0.1:%d" % self.udp_port,
               "-address", self.sock, "-pidfile", os.path.join(self.tmp, "d.pid"),
               "-log", self.log, "-hostname", "loadhost", "-env", "load"] + args.daemon_arg
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.tmp, "d.stderr"), "w"),
                                     preexec_fn=pinner(args.pin_daemon))
        self.pid = self.proc.pid
        want = ["Listening for UDP connections 127.0.0.1:%d" % self.udp_port,
                "Listening for Unix Socket connections at %s." % self.sock]
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            text = self.text()
            if all(w in text for w in want):
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("daemon did not start:\n" + text[-3000:])
            time.sleep(0.02)

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cpu(self):
        return proc_cpu_seconds(self.pid)

    def settle(self, window=0.25, quiet_windows=2):
        """Waits until the daemon has used at most one clock tick in each of
        `quiet_windows` windows in a row: it has worked off what was sent."""
        deadline = time.monotonic() + SETTLE_TIMEOUT
        quiet, last = 0, self.cpu()
        while time.monotonic() < deadline:
            time.sleep(window)
            now = self.cpu()
            quiet = quiet + 1 if now - last <= 1.0 / CLK_TCK else 0
            last = now
            if quiet >= quiet_windows:
                return True
        return False

    def warm_up(self, stub):
        """One datagram per key, then the first report and its configuration
        answer: from then on the daemon is in its steady state."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for key in API_KEYS:
            msg = {"apiKey": key, "op": WARMUP_OP, "ot": 1, "wt": 1, "mem": 1048576,
                   "err": False, "service": "web"}
            s.sendto(json.dumps(msg).encode(), ("127.0.0.1", self.udp_port))
        s.close()
        # Early reports follow the first measurements at once; without them the
        # report timer's first tick comes within 59 s.
        if not stub.wait(lambda t: t.reports >= 1, FIRST_REPORT_TIMEOUT):
            raise RuntimeError("no report within %d s of the warm-up" % FIRST_REPORT_TIMEOUT)
        time.sleep(0.5)  # the answer reaches the monitor loop through its queue
        self.settle()

    def stop(self):
        """SIGTERM; waits for the exit (the last report is sent before it)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RuntimeError("daemon did not stop within %d s of SIGTERM" % STOP_TIMEOUT)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def cleanup(self):
        self.kill()
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            log("  kept %s" % self.tmp)


def daemon_trial(args, mode, load_args, expect_seconds):
    """One daemon start, warm-up, load, settle, SIGTERM. Returns a result dict."""
    stub = StubBackend(args.app_config)
    d = None
    try:
        d = Daemon(args, stub)
        d.warm_up(stub)
        rss_idle = proc_status_kb(d.pid, "VmRSS")
        cpu0 = d.cpu()
        sampler = Sampler(d.pid)
        if mode == "udp":
            sent = run_load(args, ["udp", "--port", str(d.udp_port)] + load_args,
                            expect_seconds + 60)
        else:
            sent = run_load(args, ["trace", "--socket", d.sock] + load_args, expect_seconds + 60)
        settled = d.settle()
        cpu1 = d.cpu()
        peak_threads = sampler.stop()
        hwm = proc_status_kb(d.pid, "VmHWM")
        kernel_drops = udp_kernel_drops(d.udp_port)
        rc = d.stop()
        stub.wait_idle(10)
        t = stub.totals
        n, wt = int(sent["sent"]), int(sent["wt_sum"])
        got_n, got_wt = (t.count, t.wt) if mode == "udp" else (t.trace_count, t.trace_wt)
        return {
            "sent": n, "sent_wt": wt, "reported": got_n, "reported_wt": got_wt,
            "lost": n - got_n, "wt_diff": wt - got_wt,
            "rate": float(sent["rate"]), "target": float(sent["target_rate"]),
            "cpu": cpu1 - cpu0, "hwm_mb": hwm / 1024.0, "peak_threads": peak_threads,
            "kernel_drops": kernel_drops, "rss_idle_mb": rss_idle / 1024.0,
            "reports": t.reports, "warmup": t.warmup, "batch_traces": t.batch_traces,
            "single_traces": t.single_traces, "json_errors": t.json_errors,
            "decode_errors": t.decode_errors, "settled": settled, "rc": rc,
            "load_rc": sent["rc"], "send_errors": int(sent.get("send_errors", 0)),
            "connect_errors": int(sent.get("connect_errors", 0)),
            "write_errors": int(sent.get("write_errors", 0)),
            "send_us_max": float(sent.get("send_us_max", 0)),
        }
    finally:
        if d is not None:
            d.cleanup()
        stub.close()


def receiver_trial(args, load_args, expect_seconds):
    """The counting receiver udp_recv on its own port, fed by the same sender."""
    tmp = tempfile.mkdtemp(prefix="h8recv", dir="/tmp")
    ready = os.path.join(tmp, "ready")
    port = free_port(socket.SOCK_DGRAM)
    limit = expect_seconds + 60
    p = subprocess.Popen([args.udp_recv, "--port", str(port), "--idle-ms", "1000",
                          "--max-seconds", str(limit), "--ready-file", ready],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         preexec_fn=pinner(args.pin_daemon))
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError("udp_recv did not start")
            time.sleep(0.01)
        sent = run_load(args, ["udp", "--port", str(port)] + load_args, expect_seconds + 60)
        # It ends 1 s after the last datagram; wait4 gives its own CPU use.
        deadline = time.monotonic() + limit + 10
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                raise RuntimeError("udp_recv did not end")
            time.sleep(0.05)
        p.returncode = os.waitstatus_to_exitcode(status)
        out = parse_kv(p.stdout.read())
        n = int(sent["sent"])
        got = int(out.get("received", 0))
        return {"sent": n, "reported": got, "lost": n - got, "rate": float(sent["rate"]),
                "kernel_drops": int(out.get("drops", -1)),
                "target": float(sent["target_rate"]), "cpu": ru.ru_utime + ru.ru_stime,
                "recv_rate": float(out.get("rate", 0)), "drops": int(out.get("drops", 0)),
                "load_rc": sent["rc"], "send_errors": int(sent.get("send_errors", 0))}
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)


# --- Reports -----------------------------------------------------------------

def per_million(r):
    return r["cpu"] / r["sent"] * 1e6 if r["sent"] else float("nan")


def udp_line(who, r):
    extra = " kernel_drops=%d" % r["kernel_drops"]
    if "hwm_mb" in r:
        extra = (" wt_sent=%d wt_reported=%d reports=%d peak_rss=%.1fMB peak_threads=%d "
                 "kernel_drops=%d%s%s%s") % (
            r["sent_wt"], r["reported_wt"], r["reports"], r["hwm_mb"], r["peak_threads"],
            r["kernel_drops"],
            "" if r["settled"] else " NOT-SETTLED",
            "" if r["warmup"] == len(API_KEYS) else " WARM-UP-REPORTED=%d/3" % r["warmup"],
            (" DECODE-ERRORS=%r" % r["decode_errors"][:2]) if r["decode_errors"] else "")
    return ("  %-8s target=%.0f/s achieved=%.0f/s sent=%d reported=%d lost=%d (%.3f%%) "
            "cpu=%.2fs cpu_per_million=%.2fs%s" % (
                who, r["target"], r["rate"], r["sent"], r["reported"], r["lost"],
                100.0 * r["lost"] / r["sent"] if r["sent"] else 0, r["cpu"], per_million(r),
                extra))


def span(values, fmt="%.2f"):
    values = [v for v in values if v == v]
    if not values:
        return "n/a"
    return (fmt + " (" + fmt + "–" + fmt + ", n=%d)") % (
        statistics.median(values), min(values), max(values), len(values))


def run_round(one):
    """Runs one round; a failed round is shown and the others still run."""
    try:
        one()
    except RuntimeError as e:
        log("  round failed: %s" % e)


def udp_load_args(args, rate, count):
    return ["--count", str(count), "--rate", str(rate), "--senders", str(args.senders),
            "--max-seconds", str(args.max_seconds)]


def mode_udp_paced(args):
    secs = args.count / args.rate if args.rate else 30
    d_cpm, r_cpm, ratio, losses, rss = [], [], [], [], []
    for i in range(args.rounds):
        def one(i=i):
            log("round %d/%d: %d datagrams at %.0f/s" % (i + 1, args.rounds, args.count, args.rate))
            la = udp_load_args(args, args.rate, args.count)
            d = daemon_trial(args, "udp", la, secs)
            log(udp_line("daemon", d))
            d_cpm.append(per_million(d))
            losses.append(d["lost"])
            rss.append(d["hwm_mb"])
            if args.udp_recv:
                r = receiver_trial(args, la, secs)
                log(udp_line("udp_recv", r))
                r_cpm.append(per_million(r))
                ratio.append(per_million(d) / per_million(r))
        run_round(one)
    log("summary udp-paced %.0f/s, %d datagrams, median (min–max):" % (args.rate, args.count))
    log("  daemon CPU per million datagrams: %s s" % span(d_cpm))
    if r_cpm:
        log("  udp_recv CPU per million datagrams: %s s" % span(r_cpm))
        log("  daemon / udp_recv: %s" % span(ratio))
    log("  daemon lost: %s   peak RSS: %s MB" % (span(losses, "%d"), span(rss, "%.1f")))


def mode_udp_blast(args):
    zl_rates, zl_ratio, zl_cpm, rb_rates, rb_cpm = [], [], [], [], []
    secs = 60
    for i in range(args.rounds):
        def one(i=i):
            log("round %d/%d: %d datagrams per trial" % (i + 1, args.rounds, args.count))
            rb = None
            if args.udp_recv:
                r = receiver_trial(args, udp_load_args(args, 0, args.count), secs)
                log(udp_line("udp_recv", r))
                rb = r["rate"] if r["lost"] == 0 else r["recv_rate"]
                rb_rates.append(rb)
                rb_cpm.append(per_million(r))
            best, worst_lossy, rate, trials = None, None, 0, 0
            while trials < args.max_trials:
                trials += 1
                d = daemon_trial(args, "udp", udp_load_args(args, rate, args.count), secs)
                log(udp_line("daemon", d))
                if d["lost"] == 0 and d["wt_diff"] == 0:
                    if best is None or d["rate"] > best["rate"]:
                        best = d
                    if rate == 0 or worst_lossy is None:
                        break
                    # between this rate and the lowest lossy one: stop at 10 % apart
                    if worst_lossy / d["rate"] <= 1.1:
                        break
                    rate = (d["rate"] + worst_lossy) / 2
                else:
                    lossy = d["rate"] if rate == 0 else rate
                    worst_lossy = lossy if worst_lossy is None else min(worst_lossy, lossy)
                    if best is not None and worst_lossy / best["rate"] <= 1.1:
                        break
                    rate = (best["rate"] + worst_lossy) / 2 if best else worst_lossy * 0.7
            if best:
                zl_rates.append(best["rate"])
                zl_cpm.append(per_million(best))
                if rb:
                    zl_ratio.append(best["rate"] / rb)
                log("  -> daemon zero-loss rate %.0f/s, %.2f s CPU per million%s" % (
                    best["rate"], per_million(best),
                    (", %.2f x udp_recv's blast rate %.0f/s" % (best["rate"] / rb, rb)) if rb else ""))
            else:
                log("  -> no zero-loss rate found in %d trials" % trials)
        run_round(one)
    log("summary udp-blast, %d datagrams per trial, median (min–max):" % args.count)
    if rb_rates:
        log("  udp_recv blast rate: %s /s, CPU per million %s s" % (span(rb_rates, "%.0f"),
                                                                   span(rb_cpm)))
    log("  daemon zero-loss rate: %s /s, CPU per million at it %s s" % (span(zl_rates, "%.0f"),
                                                                        span(zl_cpm)))
    if zl_ratio:
        log("  daemon zero-loss rate / udp_recv blast rate: %s" % span(zl_ratio))


def mode_traces(args):
    secs = args.count / args.rate if args.rate else 30
    us, rates, losses, rss = [], [], [], []
    for i in range(args.rounds):
        def one(i=i):
            log("round %d/%d: %d traces at %s/s, %d clients" % (
                i + 1, args.rounds, args.count, "%.0f" % args.rate if args.rate else "max",
                args.clients))
            la = ["--count", str(args.count), "--rate", str(args.rate), "--clients",
                  str(args.clients), "--max-seconds", str(args.max_seconds)]
            d = daemon_trial(args, "trace", la, secs)
            per_trace = d["cpu"] / d["sent"] * 1e6 if d["sent"] else float("nan")
            log("  daemon   target=%.0f/s achieved=%.0f/s sent=%d reported=%d lost=%d wt_sent=%d "
                "wt_reported=%d cpu=%.2fs cpu_per_trace=%.1fus peak_rss=%.1fMB idle_rss=%.1fMB "
                "peak_threads=%d single=%d batched=%d connect_errors=%d write_errors=%d "
                "send_us_max=%.0f%s%s%s" % (
                    d["target"], d["rate"], d["sent"], d["reported"], d["lost"], d["sent_wt"],
                    d["reported_wt"], d["cpu"], per_trace, d["hwm_mb"], d["rss_idle_mb"],
                    d["peak_threads"],
                    d["single_traces"], d["batch_traces"], d["connect_errors"], d["write_errors"],
                    d["send_us_max"], "" if d["settled"] else " NOT-SETTLED",
                    "" if d["warmup"] == len(API_KEYS) else " WARM-UP-REPORTED=%d/3" % d["warmup"],
                    (" DECODE-ERRORS=%r" % d["decode_errors"][:2]) if d["decode_errors"] else ""))
            us.append(per_trace)
            rates.append(d["rate"])
            losses.append(d["lost"] + d["connect_errors"] + d["write_errors"])
            rss.append(d["hwm_mb"])
        run_round(one)
    log("summary traces, %d per round, median (min–max):" % args.count)
    log("  achieved rate: %s /s" % span(rates, "%.0f"))
    log("  daemon CPU per trace: %s us" % span(us, "%.1f"))
    log("  lost (incl. failed connections): %s   peak RSS: %s MB" % (span(losses, "%d"),
                                                                    span(rss, "%.1f")))


def cpu_list(text):
    return [int(c) for c in text.split(",") if c != ""]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("mode", choices=["udp-paced", "udp-blast", "traces"])
    ap.add_argument("--daemon", required=True, help="path of ombrexa-daemon")
    ap.add_argument("--load", help="path of ombrexa-load (default: beside the daemon, "
                                   "tools/load/ombrexa-load)")
    ap.add_argument("--udp-recv", help="path of the counting receiver udp_recv (UDP modes)")
    ap.add_argument("--count", type=int, help="datagrams or traces per trial "
                                              "(udp-paced 300000, udp-blast 1000000, "
                                              "traces 100000)")
    ap.add_argument("--rate", type=float, help="paced rate per second (udp-paced 10000, "
                                               "traces 10000; 0 = as fast as possible)")
    ap.add_argument("--senders", type=int, default=2, help="UDP sender processes (2)")
    ap.add_argument("--clients", type=int, default=2, help="trace client threads (2)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--max-trials", type=int, default=6, help="udp-blast: trials per round (6)")
    ap.add_argument("--max-seconds", type=float, default=300, help="bound of one send (300)")
    ap.add_argument("--pin-load", type=cpu_list, default=[], help="CPUs for the senders, e.g. 1")
    ap.add_argument("--pin-daemon", type=cpu_list, default=[],
                    help="CPUs for the daemon and udp_recv, e.g. 0")
    ap.add_argument("--daemon-arg", action="append", default=[],
                    help="extra daemon option (repeatable), e.g. --daemon-arg=-disable-server-metrics")
    ap.add_argument("--app-config", choices=["tracked", "none"], default="tracked",
                    help="what the stub answers reports with: settings for the three keys "
                         "with the trace operations tracked (default), or none, so that every "
                         "trace is kept outright, prepared and submitted on its own")
    ap.add_argument("--keep", action="store_true", help="keep the daemon's temp dirs (logs)")
    args = ap.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    if not args.load:
        args.load = os.path.join(os.path.dirname(args.daemon), "tools", "load", "ombrexa-load")
    defaults = {"udp-paced": (300000, 10000), "udp-blast": (1000000, 0), "traces": (100000, 10000)}
    count, rate = defaults[args.mode]
    args.count = args.count or count
    args.rate = rate if args.rate is None else args.rate
    for path in [args.daemon, args.load] + ([args.udp_recv] if args.udp_recv else []):
        if not os.access(path, os.X_OK):
            ap.error("not executable: %s" % path)
    log("%s: daemon %s, load %s, %d CPUs, load average %s" % (
        args.mode, args.daemon, args.load, os.cpu_count(),
        open("/proc/loadavg").read().split()[0]))
    {"udp-paced": mode_udp_paced, "udp-blast": mode_udp_blast, "traces": mode_traces}[args.mode](args)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        print("run.py: %s" % e, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
