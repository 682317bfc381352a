#!/usr/bin/env python3
"""Writes the large fuzz inputs that are not committed: OUTDIR/<target>/<name>.

Deterministic; used by CTest (before the corpus replays) and by fuzz/run.sh.
Sizes: datagrams at the 64 KiB UDP limit, megabyte SQL and stack traces,
nesting far deeper than any decoder allows.
"""
import json
import os
import sys

KIB = 1024
MIB = 1024 * KIB


def sql_inputs():
    cols = ", ".join("c%d" % i for i in range(60000))
    in_list = ", ".join(str(i) for i in range(150000))
    values = ", ".join("(%d, 'v%d', NULL)" % (i, i) for i in range(40000))
    return {
        "wide_select.sql": ("SELECT %s FROM t WHERE a = 1" % cols).encode()[:MIB],
        "in_list.sql": ("SELECT * FROM t WHERE id IN (%s)" % in_list).encode()[:MIB],
        "insert_values.sql": ("INSERT INTO t (a, b, c) VALUES %s" % values).encode()[:MIB],
        "deep_parens.sql": b"SELECT " + b"(" * 300000 + b"1" + b")" * 300000 + b" FROM t",
        "deep_subquery.sql": b"SELECT * FROM " + b"(SELECT * FROM " * 20000 + b"t" + b")" * 20000,
        "long_string.sql": b"SELECT '" + b"x" * MIB + b"' FROM t",
        "unterminated_string.sql": b"SELECT * FROM t WHERE a = '" + b"y" * MIB,
        "unterminated_comment.sql": b"SELECT 1 /*" + b"z" * MIB,
        "many_unions.sql": b" UNION ".join(b"SELECT a FROM t%d" % i for i in range(40000)),
        "long_number.sql": b"SELECT " + b"9" * MIB + b" FROM t",
        "long_ident.sql": b"SELECT a FROM " + b"t" * MIB,
        "invalid_utf8.sql": b"SELECT " + b"\xff\xc3" * (MIB // 2) + b" FROM t",
        "nuls.sql": b"SELECT \x00" * (MIB // 8),
        "many_tables.sql": ("SELECT * FROM " + ", ".join("t%d" % i for i in range(100000))).encode(),
    }


def datagram(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def udp_inputs():
    limit = 65507  # largest UDP payload over IPv4
    big_key = datagram({"apiKey": "k" * (limit - 40), "op": "o", "wt": 1})[:limit]
    spans = [{"n": "php", "b": [0], "e": [i], "a": {"mem": str(i)}} for i in range(2000)]
    trace = datagram({"apiKey": "k", "tx": "t", "spans": spans})[:limit]
    return {
        "max_datagram.json": big_key,
        "max_datagram_cut.json": big_key[:limit - 3],
        "max_trace.json": trace,
        "deep_array.json": b"[" * limit,
        "deep_object.json": (b'{"a":' * (limit // 5))[:limit],
        "many_members.json": (b"{" + b",".join(b'"k%d":%d' % (i, i) for i in range(6000)) + b"}")[:limit],
        "long_number.json": b'{"wt":' + b"9" * (limit - 10) + b"}",
        "long_escapes.json": b'{"op":"' + b"\\u0000" * ((limit - 10) // 6) + b'"}',
        "invalid_utf8.json": b'{"op":"' + b"\xff" * (limit - 10) + b'"}',
    }


def socket_inputs():
    def msg(payload, kind="trace"):
        return datagram({"type": kind, "payload": payload})

    sql_spans = [{"n": "sql", "b": [i], "e": [i + 1], "a": {"sql": "SELECT * FROM t WHERE id = %d" % (i % 3)},
                  "stack": [{"function": "f%d" % j, "class": "C", "file": "/a.php", "line": j} for j in range(3)]}
                 for i in range(5000)]
    http_spans = [{"n": "http", "b": [i], "e": [i + 1],
                   "a": {"url": "https://h%d.example.com/p?q=%d" % (i % 7, i), "method": "GET"}}
                  for i in range(5000)]
    root = {"n": "php", "b": [0], "e": [10 ** 9], "a": {"err_msg": "boom", "err_trace": "#0 /a.php(1): f()\n" * 20000}}
    many_frames = "Uncaught E\nStack trace:\n" + "".join("#%d /v/f%d.php(%d): C->m(Array, 'x')\n" % (i, i, i) for i in range(30000))
    return {
        "many_sql_spans.json": msg({"apiKey": "k", "tx": "t", "spans": [root] + sql_spans}),
        "many_http_spans.json": msg({"apiKey": "k", "tx": "t", "spans": [root] + http_spans}),
        "error_many_frames.json": msg({"apiKey": "k", "error": {"file": "/a.php", "line": 1, "message": many_frames}}, "error"),
        "deep_payload.json": b'{"type":"trace","payload":' + b"[" * 200000 + b"]" * 200000 + b"}",
        "deep_type.json": b'{"type":"error","payload":{"error":{"type":' + b"[" * 100000 + b"]" * 100000 + b"}}}",
        "long_op.json": msg({"apiKey": "k", "tx": "/" + "a" * (4 * MIB), "spans": [{"n": "php"}]}),
        "huge_sql.json": msg({"apiKey": "k", "tx": "t", "spans": [{"n": "php", "e": [100]},
                             {"n": "sql", "b": [1], "e": [99], "a": {"sql": "SELECT " + "a, " * 400000 + "b FROM t"}}]}),
        "profile_callgraph.json": msg({"apiKey": "k", "op": "o", "wt": 1,
                                      "data": {("f%d==>g%d" % (i, i)): {"ct": 1, "wt": i} for i in range(50000)}},
                                     "profile"),
    }


def config_inputs():
    ops = {"/op%d" % i: {"i": i, "t": i * 10, "w": 1.5, "f": i % 8, "lc": "2026-01-01T00:00:00Z"} for i in range(50000)}
    apps = {"key-%d" % i: {"realtime": bool(i % 2), "num_keep_traces": i, "traces_batch": -i} for i in range(20000)}
    return {
        "many_ops.json": datagram({"ok": True, "rev": 1, "config": {"k": {"ops": ops}}}),
        "many_apps.json": datagram({"ok": True, "rev": 2, "config": apps}),
        "deep.json": b'{"ok":true,"config":' + b'{"a":' * 100000 + b"1" + b"}" * 100000 + b"}",
        "long_key.json": datagram({"ok": True, "key_hash_algorithm": "x" * (4 * MIB), "config": {"k" * MIB: {}}}),
    }


def trace_text_inputs():
    frame = "#%d /var/www/vendor/pkg/src/File%d.php(%d): Ns\\Cls->method(Array, Object(Foo), 'str#ing')\n"
    return {
        "many_frames.txt": "".join(frame % (i, i, i) for i in range(12000)).encode()[:MIB],
        "one_frame_huge_args.txt": b"#0 /a.php(1): f(" + b"a" * MIB + b")",
        "hashes.txt": b"#1" * (MIB // 2),
        "no_hashes.txt": b"x" * MIB,
        "parens.txt": b"#0 " + b"(" * MIB + b": f()",
        "stack_markers.txt": b"Stack trace:" * (MIB // 12),
        "invalid_utf8.txt": b"#0 /a.php(1): " + b"\xff" * MIB,
    }


def url_inputs():
    return {
        "long_host.txt": b"http://" + b"a" * MIB + b"/",
        "long_path.txt": b"https://h/" + b"%41" * (MIB // 3),
        "long_query.txt": b"https://h/p?" + b"a=b&" * (MIB // 4),
        "many_dots.txt": b"http://" + b"a." * (MIB // 2) + b"local",
        "brackets.txt": b"http://[" + b":" * MIB + b"]/",
    }


def main(argv):
    if len(argv) != 2:
        print("usage: gen_corpus.py OUTDIR", file=sys.stderr)
        return 2
    out = argv[1]
    groups = {
        "sql_parser": sql_inputs(),
        "udp_datagram": udp_inputs(),
        "socket_message": socket_inputs(),
        "config_answer": config_inputs(),
        "stack_trace": trace_text_inputs(),
        "http_url": url_inputs(),
    }
    for target, files in groups.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, content in files.items():
            path = os.path.join(d, name)
            # Unchanged files are left alone, so that reruns cost little.
            try:
                with open(path, "rb") as f:
                    if f.read() == content:
                        continue
            except OSError:
                pass
            with open(path, "wb") as f:
                f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
