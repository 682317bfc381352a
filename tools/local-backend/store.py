"""SQLite storage of everything the daemon sent, and the queries the dashboard
makes on it.

One Store is shared by all request threads of the server; a single connection
guarded by a lock serialises them (a development backend sees a handful of
requests a minute). Every row hangs off one row of `requests`, the HTTP request
it came in, so pruning a request removes everything decoded from it.
"""

import json
import os
import sqlite3
import threading
import time

import wire

_SCHEMA = """
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY,
  received REAL NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  headers TEXT NOT NULL,        -- JSON object of the request headers
  body_bytes INTEGER NOT NULL,  -- size of the body on the wire
  decoded TEXT NOT NULL,        -- JSON list of [field, encoding, decoded text]
  summary TEXT NOT NULL,        -- the line printed for it, or the reason of a 400
  answer TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_received ON requests(received);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  received REAL NOT NULL,
  time INTEGER NOT NULL,
  server TEXT NOT NULL,
  env TEXT NOT NULL,
  vars TEXT NOT NULL,
  debug TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS report_apps (
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  report_id INTEGER NOT NULL,
  api_key TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS services (
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  report_id INTEGER NOT NULL,
  received REAL NOT NULL,
  app TEXT NOT NULL,
  service TEXT NOT NULL,
  requests INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  histogram TEXT
);
CREATE TABLE IF NOT EXISTS operations (
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  report_id INTEGER NOT NULL,
  received REAL NOT NULL,
  app TEXT NOT NULL,
  service TEXT NOT NULL,
  operation TEXT NOT NULL,
  requests INTEGER NOT NULL,
  errors INTEGER NOT NULL,
  avg INTEGER NOT NULL,
  wt95 INTEGER NOT NULL,
  max INTEGER NOT NULL,
  impact INTEGER NOT NULL,
  mem_avg INTEGER NOT NULL,
  mem_max INTEGER NOT NULL,
  histogram TEXT
);
CREATE INDEX IF NOT EXISTS operations_key ON operations(app, service, operation);
CREATE TABLE IF NOT EXISTS error_groups (
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  received REAL NOT NULL,
  app TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  service TEXT NOT NULL,
  occurrences INTEGER NOT NULL,
  ops TEXT NOT NULL,
  error TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traces (
  id INTEGER PRIMARY KEY,
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  received REAL NOT NULL,
  via TEXT NOT NULL,            -- "single" or "batch"
  app TEXT NOT NULL,            -- the key as the trace carries it (hashed)
  operation TEXT NOT NULL,
  wt INTEGER NOT NULL,
  err INTEGER NOT NULL,
  spans INTEGER NOT NULL,
  profile TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS crashes (
  id INTEGER PRIMARY KEY,
  request_id INTEGER NOT NULL REFERENCES requests(id) ON DELETE CASCADE,
  received REAL NOT NULL,
  time TEXT NOT NULL,
  server TEXT NOT NULL,
  file TEXT NOT NULL,
  line INTEGER NOT NULL,
  msg TEXT NOT NULL,
  apps TEXT NOT NULL
);
"""

# Pruning runs after every this many stored requests, not after each one: a
# DELETE with cascades is cheap but needless on every insert.
PRUNE_EVERY = 20


def _text(v):
    return v if isinstance(v, str) else ""


class Store:
    def __init__(self, path, retention_seconds, max_requests):
        if path != ":memory:":
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.retention_seconds = retention_seconds
        self.max_requests = max_requests
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self._db.row_factory = sqlite3.Row
        self._db.executescript(_SCHEMA)
        self._db.execute("PRAGMA journal_mode = WAL")
        self._since_prune = 0
        self.prune()

    def close(self):
        with self._lock:
            self._db.close()

    # ---- writing --------------------------------------------------------

    def _insert_request(self, c, method, path, status, headers, body_bytes, decoded, summary,
                        answer=""):
        cur = c.execute(
            "INSERT INTO requests(received, method, path, status, headers, body_bytes, decoded,"
            " summary, answer) VALUES (?,?,?,?,?,?,?,?,?)",
            (time.time(), method, path, status, json.dumps(headers), body_bytes,
             json.dumps(decoded), summary, answer))
        return cur.lastrowid

    def _write(self, fn):
        with self._lock:
            c = self._db
            c.execute("BEGIN")
            try:
                result = fn(c)
                c.execute("COMMIT")
            except BaseException:
                c.execute("ROLLBACK")
                raise
            self._since_prune += 1
            if self._since_prune >= PRUNE_EVERY:
                self._prune_locked()
        return result

    def add_rejected(self, method, path, headers, body_bytes, reason, preview):
        return self._write(lambda c: self._insert_request(
            c, method, path, 400, headers, body_bytes, [["body", "rejected", preview]],
            reason))

    def add_plain(self, method, path, status, headers, summary, answer=""):
        return self._write(lambda c: self._insert_request(
            c, method, path, status, headers, 0, [], summary, answer))

    def set_answer(self, request_id, answer):
        with self._lock:
            self._db.execute("UPDATE requests SET answer=? WHERE id=?", (answer, request_id))

    def add_report(self, headers, body_bytes, report, summary):
        meta = report["meta"]

        def fn(c):
            now = time.time()
            rid = self._insert_request(c, "POST", "/api/performance/multipart", 200, headers,
                                       body_bytes, report["decoded"], summary)
            cur = c.execute(
                "INSERT INTO reports(request_id, received, time, server, env, vars, debug)"
                " VALUES (?,?,?,?,?,?,?)",
                (rid, now, wire._int(meta.get("time")), _text(meta.get("server")),
                 _text(meta.get("env")), json.dumps(meta.get("vars") or {}),
                 json.dumps(meta.get("debug") or {})))
            rep = cur.lastrowid
            apps = meta.get("apps") if isinstance(meta.get("apps"), list) else []
            for key in apps:
                if isinstance(key, str):
                    c.execute("INSERT INTO report_apps VALUES (?,?,?)", (rid, rep, key))
            for app, agg in report["apps"].items():
                services = agg.get("services") if isinstance(agg.get("services"), dict) else {}
                for sname, s in services.items():
                    if not isinstance(s, dict):
                        continue
                    c.execute("INSERT INTO services VALUES (?,?,?,?,?,?,?,?)",
                              (rid, rep, now, app, sname, wire._int(s.get("requests")),
                               wire._int(s.get("errors")), json.dumps(s.get("histogram"))))
                    ops = s.get("operations") if isinstance(s.get("operations"), dict) else {}
                    for oname, o in ops.items():
                        if not isinstance(o, dict):
                            continue
                        c.execute(
                            "INSERT INTO operations VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                            (rid, rep, now, app, sname, oname, wire._int(o.get("requests")),
                             wire._int(o.get("errors")), wire._int(o.get("avg")),
                             wire._int(o.get("wt95")), wire._int(o.get("max")),
                             wire._int(o.get("impact")), wire._int(o.get("mem_avg")),
                             wire._int(o.get("mem_max")), json.dumps(o.get("histogram"))))
                for fp, e in wire.error_groups_of(agg).items():
                    if not isinstance(e, dict):
                        continue
                    c.execute("INSERT INTO error_groups VALUES (?,?,?,?,?,?,?,?)",
                              (rid, now, app, fp, _text(e.get("service")),
                               wire._int(e.get("num")), json.dumps(e.get("ops") or {}),
                               json.dumps(e.get("error") or {})))
            return rid

        return self._write(fn)

    def _insert_trace(self, c, rid, now, via, p):
        spans = wire.spans_of(p)
        c.execute(
            "INSERT INTO traces(request_id, received, via, app, operation, wt, err, spans,"
            " profile) VALUES (?,?,?,?,?,?,?,?,?)",
            (rid, now, via, _text(p.get("apiKey")), _text(p.get("op")), wire._int(p.get("wt")),
             1 if p.get("err") is True else 0, len(spans), json.dumps(p)))

    def add_trace_batch(self, headers, body_bytes, batch, summary):
        def fn(c):
            now = time.time()
            rid = self._insert_request(c, "POST", "/api/profile/create/multipart", 200, headers,
                                       body_bytes, batch["decoded"], summary)
            for traces in batch["traces"].values():
                for p in traces:
                    self._insert_trace(c, rid, now, "batch", p)
            return rid

        return self._write(fn)

    def add_single_trace(self, headers, body_bytes, profile, text, summary):
        def fn(c):
            now = time.time()
            rid = self._insert_request(c, "POST", "/api/profile/create", 200, headers,
                                       body_bytes, [["body", "base64+gzip", text]], summary)
            self._insert_trace(c, rid, now, "single", profile)
            return rid

        return self._write(fn)

    def add_crash(self, headers, body_bytes, crash, text, summary):
        def fn(c):
            rid = self._insert_request(c, "POST", "/api/crash", 200, headers, body_bytes,
                                       [["body", "json", text]], summary)
            apps = crash.get("apps") if isinstance(crash.get("apps"), list) else []
            c.execute(
                "INSERT INTO crashes(request_id, received, time, server, file, line, msg, apps)"
                " VALUES (?,?,?,?,?,?,?,?)",
                (rid, time.time(), _text(crash.get("time")), _text(crash.get("server")),
                 _text(crash.get("file")), wire._int(crash.get("line")),
                 _text(crash.get("msg")), json.dumps(apps)))
            return rid

        return self._write(fn)

    # ---- retention ------------------------------------------------------

    def _prune_locked(self):
        self._since_prune = 0
        c = self._db
        c.execute("DELETE FROM requests WHERE received < ?",
                  (time.time() - self.retention_seconds,))
        c.execute("DELETE FROM requests WHERE id <= (SELECT id FROM requests ORDER BY id DESC"
                  " LIMIT 1 OFFSET ?)", (self.max_requests,))

    def prune(self):
        with self._lock:
            self._prune_locked()

    # ---- reading --------------------------------------------------------

    def query(self, sql, args=()):
        with self._lock:
            return [dict(r) for r in self._db.execute(sql, args).fetchall()]

    def known_api_keys(self):
        """Raw keys of every application named by a stored report."""
        return [r["api_key"] for r in self.query(
            "SELECT DISTINCT api_key FROM report_apps ORDER BY api_key")]

    def tracked_operations(self):
        """{raw api key: {operation: time of its last stored trace or 0}} for
        every operation named in a stored report."""
        out = {}
        for r in self.query("SELECT DISTINCT app, operation FROM operations"):
            out.setdefault(r["app"], {})[r["operation"]] = 0
        hashed = {wire.hash_api_key(k): k for k in out}
        for r in self.query("SELECT app, operation, MAX(received) AS last FROM traces"
                            " GROUP BY app, operation"):
            key = hashed.get(r["app"], r["app"])
            if r["operation"] in out.get(key, {}):
                out[key][r["operation"]] = r["last"]
        return out

    def counts(self):
        row = self.query(
            "SELECT (SELECT COUNT(*) FROM requests) AS requests,"
            " (SELECT COUNT(*) FROM reports) AS reports,"
            " (SELECT COUNT(*) FROM traces) AS traces,"
            " (SELECT COUNT(DISTINCT fingerprint) FROM error_groups) AS error_groups,"
            " (SELECT COUNT(*) FROM crashes) AS crashes,"
            " (SELECT COALESCE(MAX(id), 0) FROM requests) AS last_id")
        return row[0]
