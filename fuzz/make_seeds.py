#!/usr/bin/env python3
"""Writes the small committed seed corpora into fuzz/corpus/<target>/.

Run once by hand after editing the seeds below; the output is committed. Large
inputs (64 KiB datagrams, megabyte SQL, deep nesting) are not committed: CTest
and fuzz/run.sh write them with gen_corpus.py.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

TRACE = "#0 /var/www/app/src/Controller.php(42): App\\Repo->find(Array, 'x')\n" \
        "#1 /var/www/app/vendor/lib/Kernel.php(133): App\\Controller->show(7)\n" \
        "#2 {main}"


def span(name, b, e, a=None, stack=None):
    s = {"n": name, "b": [b], "e": [e], "a": a or {}, "i": b + 1}
    if stack:
        s["stack"] = stack
    return s


def trace_payload(**extra):
    root = {"mem": "2097152", "xhpv": "1.2.3", "php": "8.2.1"}
    root.update(extra)
    return {
        "id": 12345, "apiKey": "key-1", "tx": "/cart?id=7", "service": "web",
        "spans": [
            span("php", 0, 250000, root),
            span("sql", 100, 200, {"sql": "SELECT * FROM users WHERE id = 5"},
                 [{"function": "find", "class": "Repo", "file": "a.php", "line": 3}]),
            span("sql", 300, 400, {"sql": "SELECT * FROM users WHERE id = 6"}),
            span("doctrine.query", 500, 600, {"sql": "UPDATE t SET a = 'x' WHERE b IN (1, 2, 3)"}),
            span("http", 700, 800, {"url": "https://api.example.com/v1/items?token=abc", "method": "GET"}),
            span("http", 900, 950, {"url": "http://10.0.0.5:8080/internal?x=1"}),
        ],
        "profdata": None,
    }


SEEDS = {
    "udp_datagram": {
        "measurement.json": {"apiKey": "key-1", "op": "/cart?id=7", "ot": 1, "wt": 120, "mem": 2048, "err": False, "service": "web"},
        "trace_shape.json": {"apiKey": "key-1", "tx": "checkout", "spans": [{"n": "php", "b": [0], "e": [250000], "a": {"mem": "2097152"}}]},
        "empty_object.json": b"{}",
        "null.json": b"null",
        "bad_op.json": b'{"apiKey":"k","op":"a\\"b{","wt":1}',
        "nul_op.json": b'{"apiKey":"k","op":"x\\u0000\\u0000","wt":1}',
        "huge_numbers.json": b'{"apiKey":"k","op":"o","wt":99999999999999999999999,"mem":-9223372036854775809}',
        "fraction.json": b'{"apiKey":"k","op":"o","wt":1.5}',
        "wrong_kind.json": b'{"apiKey":7,"op":["o"],"wt":"1"}',
        "invalid_utf8.json": b'{"apiKey":"k\xff\xfe","op":"\xc3\x28/x","wt":3}',
        "trailing.json": b'{"apiKey":"k","wt":1}  \n',
        "trailing_garbage.json": b'{"apiKey":"k","wt":1} x',
        "case_keys.json": b'{"APIKEY":"k","Op":"o","WT":4,"MEM":1}',
        "mem_text.json": b'{"apiKey":"k","tx":"t","spans":[{"n":"php","e":[-1000],"a":{"mem":"2M"}}]}',
        "spans_not_list.json": b'{"apiKey":"k","tx":"t","spans":{"n":"php"}}',
        "nested.json": b'{"a":' * 40 + b'1' + b'}' * 40,
        "truncated.json": b'{"apiKey":"k","op":"/a","wt":1',
        "nul_bytes.bin": b'{"apiKey":"k"\x00,"wt":1}\x00',
    },
    "socket_message": {
        "trace.json": {"type": "trace", "payload": trace_payload()},
        "trace_error.json": {"type": "trace", "payload": trace_payload(
            err_msg="Call to undefined function foo()", err_trace=TRACE,
            err_source="/var/www/app/src/Controller.php:42", err_exception="Error",
            **{"om.ref": "ref-1"})},
        "trace_user.json": {"type": "trace", "payload": trace_payload(user="alice", err_msg="")},
        "memory_exhaustion.json": {"type": "trace", "payload": trace_payload(
            err_msg="Allowed memory size of 134217728 bytes exhausted")},
        "error.json": {"type": "error", "payload": {
            "apiKey": "key-1", "op": "/x", "service": "web",
            "error": {"source": "", "file": "/var/www/a.php", "line": 9, "type": "RuntimeException",
                      "message": "boom\nStack trace:\n" + TRACE, "trace": None}}},
        "error_eval.json": {"type": "error", "payload": {
            "apiKey": "key-1", "op": "/x",
            "error": {"source": "/var/www/a.php(12) : eval()'d code:1", "type": {"nested": [1, 2]},
                      "message": "Maximum execution time of 30 seconds exceeded"}}},
        "profile.json": {"type": "profile", "payload": {
            "apiKey": "key-1", "op": "/p?q=1", "wt": 12, "mem": 1, "service": "web",
            "spans": [span("php", 0, 10), span("sql", 1, 2, {"sql": "DELETE FROM a WHERE b = 1"})]}},
        "no_type.json": {"payload": {}},
        "unknown_type.json": {"type": "bogus", "payload": 1},
        "null.json": b"null",
        "payload_wrong_kind.json": b'{"type":"trace","payload":{"spans":"x"}}',
        "trailing.json": b'{"type":"error","payload":{"apiKey":"k"}} {"type":"trace"}',
        "leading_ws.json": b'  \n\t{"type":"profile","payload":{"apiKey":"k"}}',
        "invalid_utf8.json": b'{"type":"trace","payload":{"apiKey":"\xff","tx":"\xe2\x82","spans":[{"n":"sql","a":{"sql":"SELECT \xff FROM t"}}]}}',
        "huge_numbers.json": b'{"type":"trace","payload":{"id":18446744073709551616,"spans":[{"n":"php","b":[9223372036854775807],"e":[-9223372036854775808]}]}}',
        "truncated.json": b'{"type":"trace","payload":{"spans":[{"n":"php"',
        "no_spans.json": b'{"type":"trace","payload":{"apiKey":"k","spans":[]}}',
        "fold_no_times.json": b'{"type":"trace","payload":{"apiKey":"k","spans":[{"n":"php"},{"n":"sql","a":{"sql":"SELECT 1 FROM a"}},{"n":"sql","a":{"sql":"SELECT 1 FROM a"},"b":[1],"e":[2]},{"n":"sql","a":{"sql":"SELECT 1 FROM a"},"b":[],"e":[3]}]}}',
    },
    "config_answer": {
        "answer.json": {"ok": True, "rev": 3, "rateLimit": 100, "key_hash_algorithm": "sha256",
                        "submit_interval": 60, "disabled": False,
                        "config": {"key-1": {"errors": True, "errorsCode": True, "realtime": True,
                                             "num_keep_traces": 5, "num_max_spans": 100,
                                             "traces_batch": 10, "max_num_stacktraces": 3,
                                             "no_span_sql_http": False,
                                             "services": {"api.example.com": 3},
                                             "ignored_exceptions": {"NotFound": 1},
                                             "features": {"groups": True},
                                             "ops": {"/cart": {"i": 5, "t": 200, "w": 2.5, "ign": False,
                                                               "lc": "2026-01-02T03:04:05Z", "f": 6}}},
                                   "key-2": {"realtime": False, "low_volume": True, "tx_details": False}}},
        "disabled.json": {"ok": True, "disabled": True, "config": {"key-1": {}}},
        "not_ok.json": {"ok": False, "submit_interval": 30},
        "empty_config.json": {"ok": True, "config": {}},
        "null.json": b"null",
        "not_json.txt": b"<html>502 Bad Gateway</html>",
        "wrong_kind.json": b'{"ok":true,"config":{"key-1":{"ops":{"/a":{"i":"5"}}}}}',
        "bad_time.json": b'{"ok":true,"config":{"key-1":{"ops":{"/a":{"lc":"yesterday"}}}}}',
        "huge_numbers.json": b'{"ok":true,"rev":1e400,"rateLimit":-9223372036854775808,"submit_interval":9223372036854775807,"config":{"k":{"num_keep_traces":-1,"traces_batch":0,"num_max_spans":-5}}}',
        "negative_interval.json": b'{"ok":true,"submit_interval":-60,"config":{"k":{"ops":{"/a":{"i":-1,"t":0,"w":-1e308}}}}}',
        "case_keys.json": b'{"OK":true,"CONFIG":{"k":{"Errors":true,"OPS":{}}}}',
        "invalid_utf8.json": b'{"ok":true,"key_hash_algorithm":"\xff","config":{"\xc3\x28":{"ops":{"\xed\xa0\x80":{}}}}}',
        "nul.json": b'{"ok":true,"config":{"k\\u0000":{}}}\x00',
    },
    "sql_parser": {
        "select.sql": b"SELECT u.id, u.name FROM users u JOIN orders o ON o.user_id = u.id WHERE u.email = 'a@b.c' AND o.total > 10.5 ORDER BY u.id LIMIT 10",
        "insert.sql": b"INSERT INTO logs (a, b, c, d, e, f, g) VALUES (1, 'x', NULL, 2.5, -3, 0x1F, \"q\"), (4, 'y', NULL, 1, 2, 3, 4)",
        "update.sql": b"UPDATE `shop`.`items` SET price = price * 1.1, name = 'it''s' WHERE id IN (SELECT id FROM tmp WHERE x = ?)",
        "delete.sql": b"DELETE FROM sessions WHERE expires < NOW() - INTERVAL 1 DAY",
        "union.sql": b"SELECT a FROM t1 UNION ALL SELECT b FROM t2 UNION SELECT c FROM (SELECT c FROM t3) AS x",
        "tx.sql": b"BEGIN; COMMIT; ROLLBACK; START TRANSACTION",
        "comments.sql": b"/* multi\nline */ SELECT -- one line\n * FROM # hash\n t /* unterminated",
        "unterminated.sql": b"SELECT 'abc FROM t",
        "unterminated_dq.sql": b'SELECT "abc FROM t',
        "missing_ident.sql": b"SELECT * FROM",
        "missing_ident2.sql": b"UPDATE SET a = 1",
        "nul.sql": b"SELECT\x00 * FROM t\x00 WHERE a = '\x00'",
        "invalid_utf8.sql": b"SELECT \xff\xfe FROM \xc3\x28 WHERE \xed\xa0\x80 = '\xf4\x90\x80\x80'",
        "utf8.sql": "SELECT nom FROM caf\u00e9s WHERE ville = 'Z\u00fcrich' AND \U0001F600 = 1".encode(),
        "numbers.sql": b"SELECT 1e308, 1e999, -0.0, .5, 5., 0x, 0xZZ, 123456789012345678901234567890 FROM t",
        "parens.sql": b"SELECT ((((((((((a)))))))))) FROM ((((t))))",
        "replace.sql": b"REPLACE INTO t SELECT * FROM s; CREATE TABLE x (id INT); DROP TABLE y",
        "empty.sql": b"",
        "only_ws.sql": b" \t\r\n ",
    },
    "http_url": {
        "https.txt": b"https://api.example.com/v1/items?token=abc&x=1",
        "port.txt": b"http://example.org:8080/a/b%20c?q",
        "internal.txt": b"http://127.0.0.1:9000/health",
        "internal2.txt": b"http://db.service.consul/x?y=z",
        "local.txt": b"http://printer.local/",
        "ipv6.txt": b"http://[::1]:8080/path?x=%ZZ",
        "userinfo.txt": b"https://user:pa%3Ass@host.example/p#frag",
        "relative.txt": b"/just/a/path?x=1",
        "bad_pct.txt": b"http://h/%zz%",
        "bad.txt": b"ht tp://a b/",
        "empty.txt": b"",
        "scheme_only.txt": b"http:",
        "nul.txt": b"http://a\x00b/c",
        "invalid_utf8.txt": b"http://\xff\xfe/\xc3\x28",
        "long_port.txt": b"http://h:99999999999999999999/",
        "ipvfuture.txt": b"http://[v1.fe]/",
    },
    "stack_trace": {
        "php.txt": TRACE.encode(),
        "message_with_trace.txt": ("Uncaught Exception: boom in /a.php:3\nStack trace:\n" + TRACE).encode(),
        "no_location.txt": b"#0 [internal function]: foo()\n#1 {main}",
        "memory.txt": b"Allowed memory size of 1 bytes exhausted",
        "timeout.txt": b"Maximum execution time of 30 seconds exceeded",
        "eval.txt": b"#0 /a.php(12) : eval()'d code(1): f()\n#1 {main}",
        "hash_in_args.txt": b"#0 /a.php(1): f('#1 /b.php(2): g()')\n#2 /c.php(3): h(",
        "huge_line.txt": b"#0 /a.php(99999999999999999999999): f()",
        "neg_line.txt": b"#0 /a.php(-1): f()",
        "nul.txt": b"#0 /a\x00.php(1): f\x00()\n#1 \x00",
        "invalid_utf8.txt": b"#0 /\xff.php(1): \xc3\x28()\n",
        "stack_marker_start.txt": b"Stack trace:#0 x",
        "only_hashes.txt": b"######",
        "empty.txt": b"",
    },
}


def main():
    for target, files in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, content in files.items():
            if not isinstance(content, bytes):
                content = json.dumps(content).encode()
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
