#!/usr/bin/env python3
"""The dashboard in a real browser, after the daemon has passed on sample traffic.

    dashboard_browser_test.py path/to/ombrexa-daemon OUTPUT_DIR

Runs the daemon against the local backend, sends the sample burst of
tools/send-sample plus a few requests with known figures and with HTML in
their names, stops the daemon (its last report carries the error groups), then
loads the dashboard in headless Chromium: the rendered DOM must show the
operations and figures that were sent, a trace waterfall, the error groups
with their source excerpts, and none of the client's HTML as markup. A
screenshot is left in OUTPUT_DIR. Exits 77 (skipped) without Chromium."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import LocalRun, read_text

DAEMON = None
OUT_DIR = None
KEY = "browser-test-key-42a7c1"
# Headless Chromium loads a local page in a few seconds; the bound covers a
# loaded two-core machine.
BROWSER_SECONDS = 120
HOSTILE_OP = "/x<img src=x onerror=alert(1)>"
HOSTILE_SQL = "SELECT * FROM t WHERE a = '</pre><script>alert(2)</script>'"


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser(url, *mode):
    profile = tempfile.mkdtemp(prefix="chromium-")
    try:
        r = subprocess.run(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,3400",
             "--virtual-time-budget=2000"] + list(mode) + [url],
            capture_output=True, text=True, timeout=BROWSER_SECONDS)
        return r
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run = cls.lr = LocalRun(DAEMON)
        try:
            cls.sample = run.send_sample("--rounds", "1", "--per-round", "40", "--seed", "7",
                                         "--gap", "0")
            for _ in range(7):
                run.udp({"apiKey": KEY, "op": "/browser-check", "wt": 120, "mem": 10,
                         "err": False})
            run.udp({"apiKey": KEY, "op": "/<b>bold</b>", "wt": 5, "mem": 10, "err": False})
            run.message("trace", {"id": 99, "apiKey": KEY, "tx": HOSTILE_OP, "keep": True,
                                  # Host metrics ride on root spans; in a container
                                  # the daemon leaves the client's values as they are.
                                  "spans": [{"n": "php", "b": [0], "e": [9000], "i": 1,
                                             "a": {"server.cpu_percent": "12.50"}},
                                            {"n": "sql", "b": [10], "e": [20], "i": 2,
                                             "a": {"sql": HOSTILE_SQL}}]})
            run.wait_for("the hostile trace", lambda: run.rows(
                "SELECT 1 FROM traces WHERE operation=?", (HOSTILE_OP,)), 20)
            run.stop_daemon()
            run.wait_for("the error groups", lambda: run.state()["error_groups"] >= 2, 20)
            cls.dom = browser(run.url + "/", "--dump-dom")
            rid = run.rows("SELECT request_id FROM traces WHERE operation=?",
                           (HOSTILE_OP,))[0]["request_id"]
            cls.request_dom = browser(run.url + "/request/%d?pretty=1" % rid, "--dump-dom")
            cls.shot = os.path.join(OUT_DIR, "local_backend_dashboard.png")
            if os.path.exists(cls.shot):
                os.remove(cls.shot)
            cls.shot_run = browser(run.url + "/", "--screenshot=" + cls.shot)
        except BaseException:
            run.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lr.close()

    def html(self):
        self.assertEqual(self.dom.returncode, 0, self.dom.stderr[-2000:])
        return self.dom.stdout

    def test_sample_sender_ran(self):
        self.assertEqual(self.sample.returncode, 0, self.sample.stderr)

    def test_operations_and_figures(self):
        dom = self.html()
        for op in ("/checkout", "/product/:id", "/cart", "/search", "/browser-check"):
            self.assertIn(">%s</a>" % op, dom)
        row = dom[dom.index(">/browser-check</a>"):]
        row = row[:row.index("</tr>")]
        # 7 requests of 120 ms: median 123 (top of the 120..123 slot), max 120,
        # impact 840.
        cells = [c.split(">", 1)[1].split("<", 1)[0] for c in row.split("<td")[1:]]
        self.assertEqual(cells[:6], ["7", "0", "123 ms", "120 ms", "120 ms", "840 ms"])

    def test_trace_waterfall(self):
        dom = self.html()
        self.assertIn('class="wf"', dom)
        self.assertIn("repeated", dom)                 # the folded N+1 queries
        self.assertIn("POST payments.example.com", dom)  # HTTP title
        self.assertIn("SELECT", dom)
        self.assertNotIn("sk_live_", dom)              # the token in the query never left

    def test_error_groups_with_stack_and_excerpt(self):
        dom = self.html()
        self.assertIn("Payment declined for order 1042 (status 402)", dom)
        self.assertIn("PDOException", dom)
        self.assertIn("App\\PaymentGateway-&gt;charge", dom)
        self.assertIn("throw new PaymentDeclined", dom)  # source excerpt from the sample app

    def test_client_html_is_text_not_markup(self):
        dom = self.html()
        self.assertIn("/x&lt;img src=x onerror=alert(1)&gt;", dom)
        self.assertIn("/&lt;b&gt;bold&lt;/b&gt;", dom)
        self.assertNotIn("<img", dom)
        self.assertNotIn("<b>bold", dom)
        self.assertNotIn("alert(2)</script>", dom)
        self.assertEqual(dom.count("<script"), 1)  # only the page's own dashboard.js

    def test_host_figures(self):
        dom = self.html()
        self.assertIn("<code>server.cpu_percent</code></td><td class=\"num\">12.5</td>", dom)
        self.assertIn("<div>arch</div>", dom)  # comes with every report
        self.assertIn(">measurements</div>", dom)

    def test_request_page_shows_the_body_as_text(self):
        self.assertEqual(self.request_dom.returncode, 0, self.request_dom.stderr[-2000:])
        dom = self.request_dom.stdout
        self.assertIn("X-Profiler-Op", dom)
        self.assertIn("/x&lt;img src=x onerror=alert(1)&gt;", dom)
        self.assertNotIn("<img", dom)
        self.assertEqual(dom.count("<script"), 1)

    def test_screenshot_saved(self):
        self.assertEqual(self.shot_run.returncode, 0, self.shot_run.stderr[-2000:])
        self.assertGreater(os.path.getsize(self.shot), 20000)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: dashboard_browser_test.py path/to/ombrexa-daemon OUTPUT_DIR")
    DAEMON = os.path.abspath(sys.argv.pop(1))
    OUT_DIR = os.path.abspath(sys.argv.pop(1))
    if chromium() is None:
        print("SKIP: no chromium (scripts/install-deps.sh installs it)")
        sys.exit(77)
    os.makedirs(OUT_DIR, exist_ok=True)
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
