#!/usr/bin/env python3
"""A local backend for ombrexa-daemon, with a dashboard.

Speaks the backend side of the daemon's wire: GET /api/config, POST
/api/performance/multipart (the report, answered with the configuration),
/api/profile/create/multipart (trace batches), /api/profile/create (single
traces) and /api/crash. Every body is decoded and stored in SQLite; the
dashboard at / shows what arrived, down to the exact decoded bytes of every
request ("what leaves this host").

Point the daemon at it with `-server http://127.0.0.1:8080`. Standard library
only; for development, demos and privacy reviews, not for production traffic.
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dashboard  # noqa: E402
import store as store_mod  # noqa: E402
import wire  # noqa: E402

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Runtime files of a local run live here; the folder ignores itself in git.
DEFAULT_STATE_DIR = os.path.join(REPO_ROOT, "var")

# The daemon's bodies are gzip+base64 and stay well below this; a bigger body is
# refused before it is read, so a client cannot make the server hold more.
DEFAULT_MAX_BODY_BYTES = 32 << 20
# Connections served at once; more wait in the listen backlog. Each holds one
# thread, so this bounds the server's threads.
MAX_CONNECTIONS = 32
# A connection idle (or trickling) this long is closed: the daemon sends each
# body at once, so only a stuck or hostile client hits it.
SOCKET_TIMEOUT_SECONDS = 30
# Bytes of a refused body kept for the dashboard, to show what was wrong.
REJECTED_PREVIEW_BYTES = 4096

# The settings every application gets unless the settings file says otherwise:
# everything on, so that a local run shows all the daemon can send. SQL text is
# kept (anonymised) so that traces show the statements.
DEFAULT_APP_SETTINGS = {
    "errors": True,
    "errorsCode": True,
    "realtime": True,
    "tx_details": True,
    "num_keep_traces": 2,
    "num_max_spans": 1510,
    "no_span_sql_http": False,
    "features": {},
    "traces_batch": 25,
    "max_num_stacktraces": 5,
    "low_volume": False,
    "ops": {},
}


# Settings of every operation the backend has seen: keep a trace outright at
# most every 120 minutes (the daemon's own default for unknown operations), base
# desirability 1, detailed histogram (flag 2).
DEFAULT_OPERATION_SETTINGS = {"i": 120, "t": 10000, "w": 1.0, "ign": False, "f": 2}


def log(line):
    sys.stdout.write("%s %s\n" % (time.strftime("%H:%M:%S"), line))
    sys.stdout.flush()


def plural(n, word, many=None):
    return "%d %s" % (n, word if n == 1 else (many or word + "s"))


class AppSettings:
    """Per-application settings from an optional JSON file, reloaded when its
    modification time or size changes. Shape:
      {"defaults": {...}, "apps": {"<api key>": {"name": "Shop", ...}},
       "rateLimit": 60, "disabled": false}
    Settings use the keys of the daemon's configuration answer ("errors",
    "realtime", "ops", ...). A broken file keeps the last good one in force."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._stamp = None
        self._data = {}
        self.revision = 1

    def current(self):
        with self._lock:
            if self.path:
                try:
                    st = os.stat(self.path)
                    stamp = (st.st_mtime_ns, st.st_size)
                except OSError:
                    stamp = None
                if stamp != self._stamp:
                    self._stamp = stamp
                    self._load()
            return self._data

    def _load(self):
        if self._stamp is None:
            if self._data:
                log("settings: %s is gone, using the defaults" % self.path)
                self._data = {}
                self.revision += 1
            return
        try:
            with open(self.path, "rb") as f:
                data = wire.parse_json(f.read(), self.path)
            if not isinstance(data, dict):
                raise wire.WireError("%s is not a JSON object" % self.path)
        except (OSError, wire.WireError) as e:
            log("settings: keeping the previous settings: %s" % e)
            return
        self._data = data
        self.revision += 1
        apps = data.get("apps") if isinstance(data.get("apps"), dict) else {}
        log("settings: loaded %s (%s, revision %d)" % (self.path, plural(len(apps), "app"),
                                                      self.revision))

    def names(self):
        apps = self.current().get("apps")
        out = {}
        if isinstance(apps, dict):
            for k, v in apps.items():
                if isinstance(v, dict) and isinstance(v.get("name"), str):
                    out[k] = v["name"]
        return out


class Backend:
    def __init__(self, args):
        self.args = args
        self.store = store_mod.Store(args.db, args.retention_hours * 3600, args.max_requests)
        self.settings = AppSettings(args.app_settings)

    def config_answer(self):
        data = self.settings.current()
        defaults = dict(DEFAULT_APP_SETTINGS)
        if isinstance(data.get("defaults"), dict):
            defaults.update(data["defaults"])
        per_app = data.get("apps") if isinstance(data.get("apps"), dict) else {}
        tracked = self.store.tracked_operations()
        config = {}
        for key in list(self.store.known_api_keys()) + list(per_app):
            c = dict(defaults)
            # Every operation seen so far is tracked, as a backend tracks them:
            # the sampling strategies only hold traces of tracked operations.
            ops = {}
            for op, last_trace in tracked.get(key, {}).items():
                ops[op] = dict(DEFAULT_OPERATION_SETTINGS)
                if last_trace:
                    ops[op]["lc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(last_trace))
            if isinstance(c.get("ops"), dict):
                ops.update(c["ops"])
            mine = per_app.get(key) if isinstance(per_app.get(key), dict) else {}
            c.update(mine)
            if isinstance(mine.get("ops"), dict):
                ops.update(mine["ops"])
            c["ops"] = ops
            c.pop("name", None)
            config[key] = c
        rate = data.get("rateLimit", self.args.rate_limit)
        return {
            "ok": True,
            "rev": self.settings.revision,
            "rateLimit": rate if isinstance(rate, int) else self.args.rate_limit,
            "config": config,
            "disabled": data.get("disabled") is True,
            "key_hash_algorithm": "sha256",
            "submit_interval": self.args.submit_interval,
        }


def summarize_report(report):
    apps = report["apps"]
    requests = errors = 0
    groups = 0
    for agg in apps.values():
        services = agg.get("services") if isinstance(agg.get("services"), dict) else {}
        for s in services.values():
            if isinstance(s, dict):
                requests += wire._int(s.get("requests"))
                errors += wire._int(s.get("errors"))
        groups += len(wire.error_groups_of(agg))
    return "report: %s, %s, %s, %s" % (
        plural(len(apps), "app"), plural(requests, "request"),
        plural(errors, "failed request"), plural(groups, "error group"))


def summarize_trace(p):
    wt = wire._int(p.get("wt"))
    spans = len(wire.spans_of(p))
    return "%s %d ms, %s%s" % (p.get("op") if isinstance(p.get("op"), str) else "?", wt,
                               plural(spans, "span"), ", failed" if p.get("err") is True else "")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ombrexa-local-backend"
    timeout = SOCKET_TIMEOUT_SECONDS

    @property
    def backend(self):
        return self.server.backend

    def log_message(self, fmt, *args):  # the one-line summaries replace the access log
        pass

    def _send(self, status, body, content_type="application/json", extra=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _headers(self):
        return {k: v for k, v in self.headers.items()}

    # ---- GET: configuration and dashboard ----------------------------------

    def do_GET(self):
        try:
            self._get()
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception:  # a fault in a page must never take the server down
            log("error: GET %s failed:\n%s" % (self.path[:200], traceback.format_exc()))
            self.close_connection = True
            try:
                self._send(500, "internal error\n", "text/plain")
            except OSError:
                pass

    do_HEAD = do_GET

    def _get(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/api/config":
            answer = self.backend.config_answer()
            text = json.dumps(answer)
            self.backend.store.add_plain("GET", "/api/config", 200, self._headers(),
                                         "config: key hash sha256", text)
            log("config: key hash algorithm sha256 (daemon start-up)")
            self._send(200, text)
            return
        if url.path == "/api/local/state":
            self._send(200, json.dumps(self.backend.store.counts()))
            return
        if url.path == "/dashboard.js":
            self._send(200, dashboard.SCRIPT, "text/javascript; charset=utf-8")
            return
        if url.path == "/":
            page = dashboard.render_page(self.backend, query)
        elif url.path.startswith("/request/"):
            page = dashboard.render_request(self.backend, url.path[len("/request/"):], query)
        else:
            page = None
        if page is None:
            self._send(404, dashboard.not_found(), "text/html; charset=utf-8",
                       dashboard.SECURITY_HEADERS)
            return
        self._send(200, page, "text/html; charset=utf-8", dashboard.SECURITY_HEADERS)

    # ---- POST: the daemon's submissions ------------------------------------

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        headers = self._headers()
        body = b""
        try:
            body = self._read_body()
            if path == "/api/performance/multipart":
                self._report(headers, body)
            elif path == "/api/profile/create/multipart":
                self._trace_batch(headers, body)
            elif path == "/api/profile/create":
                self._single_trace(headers, body)
            elif path == "/api/crash":
                self._crash(headers, body)
            else:
                self._send(404, json.dumps({"ok": False, "error": "unknown path"}))
                log("refused: POST %s: unknown path" % path[:200])
        except wire.WireError as e:
            self._reject(path, headers, body, str(e))
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # a body that trips an unforeseen path still gets an answer
            log("error: POST %s: %s\n%s" % (path[:200], e, traceback.format_exc()))
            self._reject(path, headers, body, "internal error: %s" % e)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise wire.WireError("chunked bodies are not accepted; send Content-Length")
        length = self.headers.get("Content-Length")
        try:
            n = int(length)
        except (TypeError, ValueError):
            self.close_connection = True
            raise wire.WireError("missing or bad Content-Length %r" % (length,)) from None
        if n < 0 or n > self.server.max_body_bytes:
            self.close_connection = True
            raise wire.WireError("body of %d bytes is over the limit of %d" %
                                 (n, self.server.max_body_bytes))
        body = self.rfile.read(n)
        if len(body) != n:
            self.close_connection = True
            raise wire.WireError("body cut short: %d of %d bytes" % (len(body), n))
        return body

    def _reject(self, path, headers, body, reason):
        log("refused: POST %s: %s" % (path[:200], reason))
        try:
            self.backend.store.add_rejected("POST", path[:2000], headers, len(body), reason,
                                            body[:REJECTED_PREVIEW_BYTES].decode("utf-8",
                                                                                 "replace"))
        except Exception as e:  # storing the refusal must not turn a 400 into a crash
            log("error: could not store a refused request: %s" % e)
        try:
            self._send(400, json.dumps({"ok": False, "error": reason}))
        except OSError:
            pass

    def _report(self, headers, body):
        fields = wire.split_multipart(body, wire.multipart_boundary(headers.get("Content-Type")))
        report = wire.decode_report(fields)
        summary = summarize_report(report)
        # The answer names the applications of this report too, so it is built
        # after the report is stored.
        rid = self.backend.store.add_report(headers, len(body), report, summary)
        answer = json.dumps(self.backend.config_answer())
        self.backend.store.set_answer(rid, answer)
        log(summary)
        self._send(200, answer)

    def _trace_batch(self, headers, body):
        fields = wire.split_multipart(body, wire.multipart_boundary(headers.get("Content-Type")))
        batch = wire.decode_trace_batch(fields)
        n = sum(len(t) for t in batch["traces"].values())
        summary = "trace batch: %s of %s" % (plural(n, "trace"),
                                            plural(len(batch["traces"]), "app"))
        self.backend.store.add_trace_batch(headers, len(body), batch, summary)
        log(summary)
        self._send(200, json.dumps({"ok": True}))

    def _single_trace(self, headers, body):
        profile, text = wire.decode_single_trace(body, headers)
        summary = "trace: " + summarize_trace(profile)
        self.backend.store.add_single_trace(headers, len(body), profile, text, summary)
        log(summary)
        self._send(200, json.dumps({"ok": True}))

    def _crash(self, headers, body):
        crash, text = wire.decode_crash(body)
        msg = crash.get("msg") if isinstance(crash.get("msg"), str) else ""
        summary = "crash report: " + (msg.splitlines()[0][:200] if msg else "(no message)")
        self.backend.store.add_crash(headers, len(body), crash, text, summary)
        log(summary)
        self._send(200, json.dumps({"ok": True}))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, backend, max_body_bytes):
        self.backend = backend
        self.max_body_bytes = max_body_bytes
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(address, Handler)

    def process_request(self, request, client_address):
        self._slots.acquire()
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()


def _stop(signum, frame):
    raise KeyboardInterrupt


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 8080),
                   help="address to serve on (default 127.0.0.1:8080; port 0 picks one)")
    p.add_argument("--db", default=os.path.join(DEFAULT_STATE_DIR, "local-backend.sqlite3"),
                   help="SQLite database file (default var/local-backend.sqlite3 in the tree)")
    p.add_argument("--submit-interval", type=int, default=10,
                   help="report interval in seconds told to the daemon (default 10)")
    p.add_argument("--rate-limit", type=int, default=60,
                   help="single traces per report interval told to the daemon (default 60)")
    p.add_argument("--app-settings", default="",
                   help="optional JSON file of per-application settings, reloaded on change")
    p.add_argument("--retention-hours", type=float, default=24.0,
                   help="requests older than this are deleted (default 24)")
    p.add_argument("--max-requests", type=int, default=5000,
                   help="most requests kept; older ones are deleted (default 5000)")
    p.add_argument("--max-body-mb", type=float, default=DEFAULT_MAX_BODY_BYTES / (1 << 20),
                   help="largest request body accepted in MiB (default 32)")
    p.add_argument("--port-file", default="",
                   help="write the port actually bound to this file (for --listen with port 0)")
    args = p.parse_args(argv)

    if args.db.startswith(DEFAULT_STATE_DIR + os.sep):
        os.makedirs(DEFAULT_STATE_DIR, exist_ok=True)
        ignore = os.path.join(DEFAULT_STATE_DIR, ".gitignore")
        if not os.path.exists(ignore):
            with open(ignore, "w") as f:
                f.write("# Runtime files of local runs (database, socket, PID file).\n*\n")

    # SIGTERM (from scripts/run.sh or a service manager) stops like Ctrl-C.
    signal.signal(signal.SIGTERM, _stop)
    backend = Backend(args)
    server = Server(args.listen, backend, int(args.max_body_mb * (1 << 20)))
    host, port = server.server_address[:2]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    log("local backend on http://%s:%d (dashboard at /), database %s" % (host, port, args.db))
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        backend.store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
