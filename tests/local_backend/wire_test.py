#!/usr/bin/env python3
"""The local backend's decoders against what the real daemon sends.

    wire_test.py path/to/ombrexa-daemon

The daemon (with -log-outgoing) talks to the local backend over loopback: its
first report, a single trace, the failed request with its error group, a trace
batch and the last report at SIGTERM. The stored decoded bodies are compared
with the bodies the daemon logged, decoded here independently. A crash report
built like the daemon's and a table of faulty bodies go to the backend
directly."""

import base64
import gzip
import hashlib
import http.client
import json
import os
import re
import sys
import unittest

from harness import LocalRun, read_text

import wire

DAEMON = None
KEY = "wire-test-key-7d1c0a9e55"


def profile_of(row):
    return json.loads(row["profile"])


class DaemonToBackend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run = cls.lr = LocalRun(DAEMON, ["-log-outgoing", "-debug"])
        try:
            cls._drive(run)
        except BaseException:
            run.close()
            raise

    @classmethod
    def _drive(cls, run):
        run.wait_for("the start-up GET /api/config",
                     lambda: run.rows("SELECT 1 FROM requests WHERE path='/api/config'"), 20)
        # 1. The first request makes the daemon report at once.
        run.udp({"apiKey": KEY, "op": "/one", "wt": 120, "mem": 1000, "err": False})
        run.wait_for("the first report", lambda: run.state()["reports"] >= 1, 20)
        # Its answer switches errors on and SQL text in; wait until applied.
        run.wait_for("the settings applied", lambda: "Updating configuration for" in
                     read_text(run.daemon_log), 20)
        # 2. A trace the client asks to keep goes out on its own.
        run.message("trace", {
            "id": 18446744073709551615, "apiKey": KEY, "tx": "/kept?x=1", "keep": True,
            "spans": [
                {"n": "php", "b": [0], "e": [50000], "a": {"php": "8.2.1", "mem": "2048"},
                 "i": 1},
                {"n": "sql", "b": [100], "e": [200], "a": {"sql": "SELECT * FROM users WHERE "
                                                                  "id = 1"}, "i": 2},
                {"n": "sql", "b": [300], "e": [400], "a": {"sql": "SELECT * FROM users WHERE "
                                                                  "id = 2"}, "i": 3,
                 "stack": [{"function": "find", "class": "Repo"}]},
                {"n": "sql", "b": [500], "e": [600], "a": {"sql": "SELECT * FROM users WHERE "
                                                                  "id = 3"}, "i": 4},
                {"n": "http", "b": [700], "e": [900],
                 "a": {"url": "https://api.example.com/v1/x?token=secret", "method": "GET"},
                 "i": 5},
                {"n": "http", "b": [1000], "e": [1100],
                 "a": {"url": "http://10.0.0.5/api?x=1", "method": "POST"}, "i": 6}]})
        run.wait_for("the single trace",
                     lambda: run.rows("SELECT 1 FROM traces WHERE via='single'"), 20)
        # 3. Errors, more requests and a sampled trace; the last report at
        # SIGTERM carries them, with the trace in a batch.
        run.message("trace", {
            "id": 7, "apiKey": KEY, "tx": "/fail", "keep": True,
            "spans": [{"n": "php", "b": [0], "e": [30000], "i": 1, "a": {
                "err_msg": "Deadlock <found>", "err_exception": "PDOException",
                "err_trace": "#0 /srv/Repo.php(14): PDOStatement->execute(Array)\n"
                             "#1 /srv/Ctl.php(23): App\\Repo->save(Object(App\\Order))\n"
                             "#2 {main}"}}]})
        for wt, err in ((10, False), (20, True), (30, False)):
            run.udp({"apiKey": KEY, "op": "/two", "wt": wt, "mem": 100, "err": err})
        # "/one" is tracked (named by the first report), so the strategy holds it.
        run.message("trace", {
            "id": 8, "apiKey": KEY, "tx": "/one",
            "spans": [{"n": "php", "b": [0], "e": [5000], "i": 1},
                      {"n": "sql", "b": [10], "e": [20], "i": 2,
                       "a": {"sql": "DELETE FROM carts WHERE id = 3"}}],
            "profdata": {"main()": {"ct": 1, "wt": 5000, "mu": 1},
                         "main()==>f": {"ct": 2, "wt": 100, "mu": 1}}})
        run.wait_for("the failed trace",
                     lambda: run.rows("SELECT 1 FROM traces WHERE operation='/fail'"), 20)
        code = run.stop_daemon()
        cls.daemon_exit = code
        run.wait_for("the last report", lambda: run.state()["reports"] >= 2, 10)

    @classmethod
    def tearDownClass(cls):
        cls.lr.close()

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.daemon_exit, 0, read_text(self.lr.daemon_log)[-3000:])

    def test_config_answer_names_the_application(self):
        rows = self.lr.rows("SELECT answer FROM requests WHERE path="
                             "'/api/performance/multipart' ORDER BY id")
        answer = json.loads(rows[0]["answer"])
        self.assertTrue(answer["ok"])
        self.assertEqual(answer["key_hash_algorithm"], "sha256")
        self.assertEqual(answer["submit_interval"], 10)
        self.assertTrue(answer["config"][KEY]["errors"])
        self.assertTrue(answer["config"][KEY]["realtime"])
        self.assertEqual(list(answer["config"][KEY]["ops"]), ["/one"])

    def test_report_numbers(self):
        first = self.lr.rows("SELECT * FROM operations WHERE report_id=1")
        self.assertEqual(len(first), 1)
        o = first[0]
        self.assertEqual(o["operation"], "/one")
        self.assertEqual(o["app"], KEY)
        # 120 ms lies in the 120..123 slot of the 1-figure histogram.
        self.assertEqual((o["requests"], o["max"], o["impact"], o["avg"], o["wt95"]),
                         (1, 120, 120, 123, 120))
        self.assertEqual(json.loads(o["histogram"]), {"ltv": 1, "htv": 60000, "sf": 1,
                                                      "v": [-62, 1]})
        # A timed report may fall between the three requests: add up the rows.
        two = self.lr.rows("SELECT SUM(requests) AS requests, SUM(errors) AS errors,"
                            " MAX(max) AS max, SUM(impact) AS impact FROM operations"
                            " WHERE operation='/two'")[0]
        self.assertEqual((two["requests"], two["errors"], two["max"], two["impact"]),
                         (3, 1, 30, 60))
        counts = {}
        for r in self.lr.rows("SELECT histogram FROM operations WHERE operation='/two'"):
            sf, c = wire.decode_hdr(json.loads(r["histogram"]))
            for i, n in c.items():
                counts[i] = counts.get(i, 0) + n
        self.assertEqual(counts, {10: 1, 20: 1, 30: 1})
        self.assertEqual(wire.hdr_quantile(counts, 1, 50), 20)
        rep = self.lr.rows("SELECT * FROM reports ORDER BY id")[0]
        self.assertEqual((rep["server"], rep["env"]), ("test-host", "test"))
        self.assertIn("os", json.loads(rep["vars"]))
        self.assertEqual([r["api_key"] for r in self.lr.rows("SELECT api_key FROM report_apps"
                                                              " WHERE report_id=1")], [KEY])

    def test_single_trace_headers_and_preparation(self):
        row = self.lr.rows("SELECT t.*, r.headers FROM traces t JOIN requests r ON"
                            " r.id=t.request_id WHERE t.operation='/kept'")[0]
        headers = {k.lower(): v for k, v in json.loads(row["headers"]).items()}
        hashed = base64.urlsafe_b64encode(hashlib.sha256(KEY.encode()).digest()).decode()
        self.assertEqual(headers["x-profiler-key"], hashed)
        self.assertEqual(headers["x-profiler-op"], "/kept")
        self.assertEqual(headers["content-type"], "application/json+gzip")
        self.assertEqual(headers["content-transfer-encoding"], "base64")
        self.assertTrue(headers["user-agent"].startswith("Ombrexa Profiler Daemon"))
        p = profile_of(row)
        self.assertEqual(p["apiKey"], hashed)
        self.assertEqual(p["id"], 18446744073709551615)
        self.assertEqual((p["server"], p["env"], p["wt"], p["mem"]), ("test-host", "test", 50,
                                                                      2048))
        spans = p["spans"]
        sql = spans[1]
        # Three equal statements fold into the first, which keeps all three times.
        self.assertEqual((sql["b"], sql["e"], sql["a"].get("n+1")), ([100, 300, 500],
                                                                     [200, 400, 600], "1"))
        self.assertNotIn("1", sql["a"]["sql"])
        self.assertTrue(sql["a"]["title"].startswith("SELECT"))
        self.assertEqual(sql.get("stack"), [{"function": "find", "class": "Repo"}])
        outside, inside = spans[2], spans[3]
        self.assertEqual(outside["a"]["title"], "GET api.example.com")
        self.assertNotIn("url", outside["a"])
        self.assertNotIn("secret", json.dumps(p))
        self.assertEqual((inside["a"]["path"], inside["a"]["query"]), ("/api", "x=1"))

    def test_error_group(self):
        groups = self.lr.rows("SELECT * FROM error_groups")
        self.assertEqual(len(groups), 1, groups)
        g = groups[0]
        e = json.loads(g["error"])
        self.assertEqual((g["app"], g["occurrences"], json.loads(g["ops"])),
                         (KEY, 1, {"/fail": 1}))
        self.assertEqual((e["message"], e["type"]), ("Deadlock <found>", "PDOException"))
        self.assertEqual([(f["function"], f["file"], f["line"]) for f in e["trace"]],
                         [("PDOStatement->execute(Array)", "/srv/Repo.php", 14),
                          ("App\\Repo->save(Object(App\\Order))", "/srv/Ctl.php", 23)])
        digest = hashlib.md5(b"PDOException" b"PDOStatement->execute" b"App\\Repo->save")
        self.assertEqual(g["fingerprint"], "1_" + digest.hexdigest())
        failed = profile_of(self.lr.rows("SELECT * FROM traces WHERE operation='/fail'")[0])
        self.assertTrue(failed["err"])

    def test_trace_batch(self):
        rows = self.lr.rows("SELECT t.*, r.decoded FROM traces t JOIN requests r ON"
                             " r.id=t.request_id WHERE t.via='batch'")
        self.assertEqual([r["operation"] for r in rows], ["/one"])
        meta = json.loads(json.loads(rows[0]["decoded"])[0][2])
        self.assertEqual(meta, {"apps": [{"apiKey": KEY, "hasNonDefaultOp": True}],
                                "env": "test"})

    def test_decoded_bodies_match_what_the_daemon_logged(self):
        # -log-outgoing writes every body to the daemon's log as it was sent;
        # decode its gzip+base64 blobs here, independently of the backend.
        with open(self.lr.daemon_log, "rb") as f:
            log = f.read().decode("utf-8", "replace")  # keeps the bodies' CR LF
        sent = sorted(gzip.decompress(base64.b64decode(b)).decode("utf-8")
                      for b in re.findall(r"H4sI[A-Za-z0-9+/]+=*", log))
        stored = []
        metadata = []
        for r in self.lr.rows("SELECT decoded FROM requests WHERE method='POST'"):
            for name, encoding, text in json.loads(r["decoded"]):
                if encoding == "base64+gzip":
                    stored.append(text)
                elif name == "metadata":
                    metadata.append(text)
        self.assertGreaterEqual(len(sent), 5)
        self.assertEqual(sorted(stored), sent)
        logged_meta = re.findall(r'name="metadata"\r\n\r\n(.*?)\r\n--', log, re.S)
        self.assertEqual(sorted(metadata), sorted(logged_meta))

    def test_dashboard_shows_every_request(self):
        status, page = self.lr.get("/")
        self.assertEqual(status, 200)
        text = page.decode()
        for op in ("/one", "/two", "/kept", "/fail"):
            self.assertIn(">%s<" % op, text)
        self.assertIn("Deadlock &lt;found&gt;", text)
        self.assertNotIn("Deadlock <found>", text)
        for r in self.lr.rows("SELECT id FROM requests"):
            self.assertEqual(self.lr.get("/request/%d" % r["id"])[0], 200)
        # Sorting is done on the server, so it works without script.
        for query, order in (("sort=impact&dir=desc", ["/one", "/two", "/kept", "/fail"]),
                             ("sort=op&dir=asc", ["/fail", "/kept", "/one", "/two"]),
                             ("sort=requests&dir=asc", ["/fail", "/kept", "/one", "/two"])):
            text = self.lr.get("/?" + query)[1].decode()
            shown = re.findall(r"class=opname href='[^']*'>([^<]*)<", text)
            self.assertEqual(shown, order, query)
        for r in self.lr.rows("SELECT id, operation FROM traces"):
            text = self.lr.get("/?trace=%d" % r["id"])[1].decode()
            self.assertIn("Trace of %s" % r["operation"], text)


def post(url, path, body, headers):
    host, port = url.split("//")[1].split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        c.request("POST", path, body, headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def b64gz(data):
    return base64.b64encode(gzip.compress(data, mtime=0))


def multipart(fields, boundary="b0undary"):
    out = b""
    for name, data in fields:
        out += b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="' + \
            name.encode() + b'"\r\n\r\n' + data + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n"


MP = {"Content-Type": "multipart/form-data; boundary=b0undary"}
SINGLE = {"Content-Type": "application/json+gzip", "Content-Transfer-Encoding": "base64"}


class FaultyBodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lr = LocalRun(None)

    @classmethod
    def tearDownClass(cls):
        cls.lr.close()

    def test_crash_report_built_like_the_daemons(self):
        crash = {"time": "2026-12-15T11:02:03.25+01:00",
                 "msg": "Daemon panic in socketHandler (src/ingest/socket_handler.cc:88): "
                        "vector::_M_range_check: \n 0# handle at socket_handler.cc:88\n",
                 "apps": ["k1"], "server": "web-1", "file": "src/ingest/socket_handler.cc",
                 "line": 88}
        status, _ = post(self.lr.url, "/api/crash", json.dumps(crash).encode(),
                         {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        row = self.lr.rows("SELECT * FROM crashes")[0]
        self.assertEqual((row["server"], row["file"], row["line"], row["msg"]),
                         ("web-1", "src/ingest/socket_handler.cc", 88, crash["msg"]))
        self.assertIn("Daemon panic in socketHandler", self.lr.get("/")[1].decode())

    def test_faulty_bodies_get_400_and_the_server_stays_up(self):
        meta = b'{"apps":[],"env":""}'
        bomb = gzip.compress(b"\0" * (wire.MAX_INFLATED_BYTES + 1024), mtime=0)
        cases = [
            ("report without boundary", "/api/performance/multipart",
             multipart([("metadata", meta)]), {"Content-Type": "multipart/form-data"}),
            ("report not multipart", "/api/performance/multipart", b"{}",
             {"Content-Type": "application/json"}),
            ("report without metadata", "/api/performance/multipart",
             multipart([("k", b64gz(b'{"k":{}}'))]), MP),
            ("metadata not JSON", "/api/performance/multipart",
             multipart([("metadata", b"{nope")]), MP),
            ("field not base64", "/api/performance/multipart",
             multipart([("metadata", meta), ("k", b"%%%%")]), MP),
            ("field not gzip", "/api/performance/multipart",
             multipart([("metadata", meta), ("k", base64.b64encode(b"plain"))]), MP),
            ("field with another key", "/api/performance/multipart",
             multipart([("metadata", meta), ("k", b64gz(b'{"other":{}}'))]), MP),
            ("gzip bomb", "/api/performance/multipart",
             multipart([("metadata", meta), ("k", base64.b64encode(bomb))]), MP),
            ("unterminated multipart", "/api/performance/multipart",
             b"--b0undary\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}", MP),
            ("batch not an array", "/api/profile/create/multipart",
             multipart([("metadata", meta), ("k", b64gz(b'{"a":1}'))]), MP),
            ("single trace not base64", "/api/profile/create", b"<html>", SINGLE),
            ("single trace without its headers", "/api/profile/create", b64gz(b"{}"),
             {"Content-Type": "application/json"}),
            ("single trace truncated gzip", "/api/profile/create",
             base64.b64encode(gzip.compress(b'{"op":"x"}')[:-6]), SINGLE),
            ("single trace invalid UTF-8", "/api/profile/create", b64gz(b'{"op":"\xff"}'),
             SINGLE),
            ("deeply nested JSON", "/api/profile/create", b64gz(b"[" * 100000), SINGLE),
            ("crash not an object", "/api/crash", b"[1,2]",
             {"Content-Type": "application/json"}),
            ("unknown path", "/api/elsewhere", b"{}", {}),
        ]
        for name, path, body, headers in cases:
            with self.subTest(name):
                status, answer = post(self.lr.url, path, body, headers)
                self.assertIn(status, (400, 404), answer)
        # A declared length over the limit is refused before the body is read.
        host, port = self.lr.url.split("//")[1].split(":")
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.putrequest("POST", "/api/crash")
        c.putheader("Content-Length", str(1 << 40))
        c.endheaders()
        self.assertEqual(c.getresponse().status, 400)
        c.close()
        self.assertEqual(self.lr.get("/")[0], 200)
        refused = self.lr.rows("SELECT COUNT(*) AS n FROM requests WHERE status=400")[0]["n"]
        self.assertGreaterEqual(refused, len(cases) - 1)
        self.assertIn("refused: POST", read_text(self.lr.backend_log))


class SettingsAndRetention(unittest.TestCase):
    def test_settings_file_is_merged_and_reloaded(self):
        import tempfile
        import time
        path = os.path.join(tempfile.mkdtemp(prefix="lb-settings-"), "apps.json")
        with open(path, "w") as f:
            json.dump({"defaults": {"errorsCode": False},
                       "apps": {"k1": {"name": "Shop", "no_span_sql_http": True,
                                       "ops": {"/health": {"f": 1}}}}}, f)
        lr = LocalRun(None, backend_args=["--app-settings", path, "--submit-interval", "30"])
        try:
            first = json.loads(lr.get("/api/config")[1])
            k1 = first["config"]["k1"]
            self.assertNotIn("name", k1)
            self.assertEqual((k1["errorsCode"], k1["no_span_sql_http"], k1["errors"]),
                             (False, True, True))
            self.assertEqual(k1["ops"], {"/health": {"f": 1}})
            self.assertEqual(first["submit_interval"], 30)
            time.sleep(0.05)  # a new modification time
            with open(path, "w") as f:
                json.dump({"apps": {"k2": {"realtime": False}}}, f)
            second = json.loads(lr.get("/api/config")[1])
            self.assertEqual(list(second["config"]), ["k2"])
            self.assertFalse(second["config"]["k2"]["realtime"])
            self.assertGreater(second["rev"], first["rev"])
            with open(path, "w") as f:
                f.write("{broken")
            third = json.loads(lr.get("/api/config")[1])
            self.assertEqual(third["config"], second["config"])  # the last good file holds
        finally:
            lr.close()

    def test_retention_keeps_the_newest_requests(self):
        import tempfile
        import store
        s = store.Store(os.path.join(tempfile.mkdtemp(prefix="lb-store-"), "db"), 3600, 5)
        ids = [s.add_plain("GET", "/api/config", 200, {}, "n%d" % i) for i in range(12)]
        s.prune()
        self.assertEqual([r["id"] for r in s.query("SELECT id FROM requests ORDER BY id")],
                         ids[-5:])
        s.query("UPDATE requests SET received = received - 7200 WHERE id <= ?", (ids[-2],))
        s.prune()
        self.assertEqual([r["id"] for r in s.query("SELECT id FROM requests")], ids[-1:])
        s.close()


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: wire_test.py path/to/ombrexa-daemon")
    DAEMON = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
