#!/usr/bin/env python3
"""Sends a short burst of sample traffic to a running ombrexa-daemon, shaped as
the PHP Client sends it: request measurements over UDP, and over the stream
socket traces with SQL and HTTP spans, a failed request with a stack trace and
an error with a stack trace into the sample application under app/ (so that
source excerpts can be read).

    send_sample.py --socket var/ombrexad.sock [--udp 127.0.0.1:8135]
                   [--backend http://127.0.0.1:8080] [--rounds 4]

With --backend it waits (a few seconds at most) until the daemon's first report
has reached that backend before it sends errors: a new application's errors
are dropped until the backend's settings (errors on) have arrived.
"""

import argparse
import json
import os
import random
import socket
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "app")
DEFAULT_API_KEY = "sample-shop-0f3a9c2e7b14d8a6"

# (operation, median wall time in ms, spread factor, share of traffic, error rate)
OPERATIONS = [
    ("/checkout", 180, 1.6, 0.12, 0.06),
    ("/product/:id", 38, 1.4, 0.34, 0.0),
    ("/search", 120, 1.8, 0.18, 0.01),
    ("/cart", 22, 1.3, 0.22, 0.0),
    ("/api/orders", 310, 1.5, 0.08, 0.02),
    ("/login", 75, 1.3, 0.06, 0.03),
]
# Bound on how long the burst waits for the daemon's first report.
FIRST_REPORT_WAIT_SECONDS = 8.0
# Connect and send deadline for one socket message.
SOCKET_TIMEOUT_SECONDS = 5.0


def pick_operation(rng):
    r = rng.random()
    for op in OPERATIONS:
        r -= op[3]
        if r <= 0:
            return op
    return OPERATIONS[-1]


def wall_time(rng, median, spread):
    return max(1, int(rng.lognormvariate(0, 0.45) ** spread * median))


class Sender:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        host, _, port = args.udp.rpartition(":")
        self.udp_addr = (host or "127.0.0.1", int(port))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.trace_id = int(time.time()) * 1000
        self.sent = {"measurements": 0, "traces": 0, "errors": 0}

    # ---- transports --------------------------------------------------------

    def measurement(self, op, wt, err, mem=None):
        m = {"apiKey": self.args.api_key, "op": op, "ot": 1, "wt": wt,
             "mem": mem if mem is not None else self.rng.randint(2, 24) * 1048576,
             "err": err, "service": "web"}
        self.udp.sendto(json.dumps(m).encode(), self.udp_addr)
        self.sent["measurements"] += 1

    def message(self, kind, payload):
        data = json.dumps({"type": kind, "payload": payload}).encode()
        if self.args.socket.startswith("tcp:"):
            host, _, port = self.args.socket[4:].rpartition(":")
            s = socket.create_connection((host, int(port)), timeout=SOCKET_TIMEOUT_SECONDS)
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(SOCKET_TIMEOUT_SECONDS)
            s.connect(self.args.socket)
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        finally:
            s.close()
        self.sent["traces" if kind == "trace" else "errors"] += 1

    # ---- sample content ----------------------------------------------------

    def next_id(self):
        self.trace_id += 1
        return self.trace_id

    def trace(self, op, keep, failed=False):
        """A checkout-like request: SQL with a run of repeated queries, an outgoing
        payment call, an internal inventory call, template rendering."""
        rng = self.rng
        spans = []
        t = 1200
        sid = 1

        def span(name, dur, a=None, stack=None):
            nonlocal t, sid
            sid += 1
            s = {"n": name, "b": [t], "e": [t + dur], "a": a or {}, "i": sid}
            if stack:
                s["stack"] = stack
            spans.append(s)
            t += dur + rng.randint(150, 900)

        repo = [{"function": "find", "class": "App\\ProductRepository"},
                {"function": "submit", "class": "App\\CheckoutController"}]
        span("sql", rng.randint(800, 2500), {"sql": "SELECT id, email, name FROM users WHERE "
                                                    "id = %d" % rng.randint(1, 9999)})
        span("sql", rng.randint(1500, 4000), {"sql": "SELECT c.id, c.qty, p.price FROM "
                                                     "cart_items c JOIN products p ON p.id = "
                                                     "c.product_id WHERE c.cart_id = %d"
                                                     % rng.randint(1, 999)})
        for _ in range(rng.randint(4, 7)):  # the classic N+1: one query per cart line
            span("sql", rng.randint(400, 1200), {"sql": "SELECT qty FROM stock WHERE sku = '%s'"
                                                        % rng.choice(["A-1", "B-7", "C-3",
                                                                      "D-9"])}, repo)
        span("http", rng.randint(3000, 9000), {"url": "http://10.0.0.12:8080/inventory/reserve"
                                                      "?cart=%d" % rng.randint(1, 999),
                                               "method": "POST"})
        span("http", rng.randint(60000, 140000),
             {"url": "https://payments.example.com/v1/charges?api_token=sk_live_%06d"
                     % rng.randint(0, 999999), "method": "POST"},
             [{"function": "charge", "class": "App\\PaymentGateway"},
              {"function": "submit", "class": "App\\CheckoutController"}])
        span("sql", rng.randint(1000, 3000), {"sql": "INSERT INTO orders (user_id, total, "
                                                     "status) VALUES (%d, %d, 'paid')"
                                                     % (rng.randint(1, 9999),
                                                        rng.randint(500, 99999))})
        span("sql", rng.randint(900, 2600), {"sql": "UPDATE stock SET qty = qty - 1 WHERE "
                                                    "sku IN ('A-1', 'B-7')"})
        span("twig.render", rng.randint(4000, 12000), {"title": "checkout/confirm.html.twig"})
        root_a = {"php": "8.2.12", "xhpv": "1.5.0", "mem": str(rng.randint(4, 16) * 1048576),
                  "title": "POST " + op}
        if failed:
            repo_file = os.path.join(APP, "src", "OrderRepository.php")
            ctl_file = os.path.join(APP, "src", "CheckoutController.php")
            idx_file = os.path.join(APP, "public", "index.php")
            root_a.update({
                "err_msg": "SQLSTATE[40001]: Serialization failure: 1213 Deadlock found when "
                           "trying to get lock; try restarting transaction",
                "err_exception": "PDOException",
                "err_source": repo_file + ":14",
                "err_trace": "#0 %s(14): PDOStatement->execute(Array)\n"
                             "#1 %s(23): App\\OrderRepository->save(Object(App\\Order))\n"
                             "#2 %s(12): App\\CheckoutController->submit(Array)\n"
                             "#3 {main}" % (repo_file, ctl_file, idx_file)})
        root = {"n": "php", "b": [0], "e": [t + 800], "a": root_a, "i": 1}
        payload = {"id": self.next_id(), "apiKey": self.args.api_key, "tx": op,
                   "spans": [root] + spans, "service": "web",
                   "profdata": {"main()": {"ct": 1, "wt": t + 800, "mu": 4194304},
                                "main()==>App\\CheckoutController::submit":
                                    {"ct": 1, "wt": t - 900, "mu": 3145728},
                                "App\\CheckoutController::submit==>PDOStatement::execute":
                                    {"ct": len(spans) - 3, "wt": 9000, "mu": 65536}}}
        if keep:
            payload["keep"] = True
        self.message("trace", payload)
        return (t + 800) // 1000

    def error(self):
        gw = os.path.join(APP, "src", "PaymentGateway.php")
        ctl = os.path.join(APP, "src", "CheckoutController.php")
        idx = os.path.join(APP, "public", "index.php")
        self.message("error", {
            "apiKey": self.args.api_key, "op": "/checkout", "service": "web",
            "error": {"file": gw, "line": 19, "type": "App\\PaymentDeclined",
                      "message": "Payment declined for order 1042 (status 402)\nStack trace:\n"
                                 "#0 %s(20): App\\PaymentGateway->charge(Object(App\\Order), "
                                 "4999)\n#1 %s(12): App\\CheckoutController->submit(Array)\n"
                                 "#2 {main}" % (ctl, idx),
                      "annotations": {"order": "1042", "http.status": "402"}}})

    # ---- the burst ---------------------------------------------------------

    def reports_seen(self):
        """Reports the backend has stored, or None without a backend."""
        if not self.args.backend:
            return None
        url = self.args.backend.rstrip("/") + "/api/local/state"
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return json.load(r).get("reports", 0)
        except (OSError, ValueError):
            return None

    def wait_report_after(self, before):
        """Waits until the backend holds more than `before` reports."""
        if before is None:
            time.sleep(1.5)
            return
        deadline = time.monotonic() + FIRST_REPORT_WAIT_SECONDS
        while time.monotonic() < deadline:
            now = self.reports_seen()
            if now is not None and now > before:
                # The daemon applies the answer on its loop, a moment later.
                time.sleep(1.0)
                return
            time.sleep(0.2)

    def measurements(self, n):
        for _ in range(n):
            op, median, spread, _, err_rate = pick_operation(self.rng)
            self.measurement(op, wall_time(self.rng, median, spread),
                             self.rng.random() < err_rate)

    def run(self):
        # The first request makes the daemon report at once and fetch settings.
        before = self.reports_seen()
        self.measurement("/product/:id", 41, False)
        # Kept-outright traces go to the backend one by one, right away.
        self.trace("/checkout", keep=True)
        self.trace("/api/orders", keep=True)
        self.wait_report_after(before)
        for r in range(self.args.rounds):
            self.measurements(self.args.per_round)
            if r == 0:
                self.trace("/checkout", keep=True, failed=True)
                self.error()
            # Sampled traces wait for the next report and travel in a batch.
            self.trace(self.rng.choice(["/checkout", "/search", "/api/orders"]), keep=False)
            if r + 1 < self.args.rounds:
                time.sleep(self.args.gap)
        print("send-sample: sent %d measurements, %d traces, %d errors" % (
            self.sent["measurements"], self.sent["traces"], self.sent["errors"]))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--udp", default="127.0.0.1:8135", help="daemon's UDP address")
    p.add_argument("--socket", required=True,
                   help="daemon's stream socket: a Unix socket path, or tcp:HOST:PORT")
    p.add_argument("--backend", default="", help="local backend URL to wait for the first "
                                                 "report on (optional)")
    p.add_argument("--api-key", default=DEFAULT_API_KEY, help="API key of the sample app")
    p.add_argument("--rounds", type=int, default=4, help="rounds of traffic (default 4)")
    p.add_argument("--per-round", type=int, default=60, help="measurements per round")
    p.add_argument("--gap", type=float, default=4.0, help="seconds between rounds")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: random)")
    args = p.parse_args(argv)
    try:
        Sender(args).run()
    except OSError as e:
        print("send-sample: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
