"""The dashboard of the local backend: HTML pages rendered on the server from
the SQLite store, with plots drawn as inline SVG.

Everything shown comes from PHP clients through the daemon and is untrusted:
every value goes through esc() (or attr() for attributes) before it reaches
the page, links are built with urlencode, and the pages carry a Content
Security Policy that allows no inline script. The pages render completely
without JavaScript; dashboard.js only offers a reload when new data arrives.
"""

import html
import json
import time
import urllib.parse

import wire

SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'unsafe-inline';"
                               " img-src 'self' data:; connect-src 'self'; base-uri 'none';"
                               " form-action 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}

# Rows of the page's longer lists; the database holds more.
MAX_TRACE_ROWS = 40
MAX_REQUEST_ROWS = 60
MAX_CRASH_ROWS = 10
# Characters of one decoded body shown on its request page before it is cut
# (a report of many applications can be large; the page stays responsive).
MAX_BODY_CHARS = 2_000_000


def esc(v):
    return html.escape("" if v is None else str(v), quote=True)


def link(params, **changes):
    q = dict(params)
    q.update({k: v for k, v in changes.items() if v is not None})
    for k, v in changes.items():
        if v is None:
            q.pop(k, None)
    return "/?" + urllib.parse.urlencode(q) if q else "/"


def plural(n, word):
    return "%d %s" % (n, word if n == 1 else word + "s")


def fmt_int(n):
    return "{:,}".format(int(n)).replace(",", "\u2009")


def fmt_ms(n):
    n = int(n)
    if n >= 10000:
        return "%.1f s" % (n / 1000.0)
    return "%d ms" % n


def fmt_us(n):
    if n >= 1000:
        return "%.1f ms" % (n / 1000.0) if n < 100000 else "%d ms" % (n // 1000)
    return "%d µs" % n


def ago(ts):
    d = max(0, time.time() - ts)
    if d < 60:
        return "%d s ago" % d
    if d < 3600:
        return "%d min ago" % (d // 60)
    return "%.1f h ago" % (d / 3600)


def clock(ts):
    return time.strftime("%H:%M:%S", time.localtime(ts))


def one(params, key, default=""):
    v = params.get(key)
    return v[0] if v else default


CSS = """
:root{--fg:#1d2433;--muted:#667085;--line:#e4e7ec;--bg:#f6f7fb;--card:#fff;--accent:#3b5bdb;
--sql:#3b82f6;--http:#f59e0b;--root:#94a3b8;--php:#10b981;--err:#e03131}
*{box-sizing:border-box}body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,
sans-serif;color:var(--fg);background:var(--bg)}
a{color:var(--accent);text-decoration:none}a:hover{text-decoration:underline}
header{background:#111827;color:#f9fafb;padding:14px 28px;display:flex;align-items:center;gap:24px;
flex-wrap:wrap}header h1{font-size:17px;margin:0;font-weight:600;letter-spacing:.2px}
header .stats{display:flex;gap:18px;flex-wrap:wrap;color:#cbd5e1;font-size:13px}
header .stats b{color:#fff;font-weight:600}
nav{position:sticky;top:0;z-index:5;background:#fff;border-bottom:1px solid var(--line);
padding:8px 28px;display:flex;gap:18px;font-size:13px}
main{padding:18px 28px 60px;max-width:1500px}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:16px 20px;
margin:0 0 18px}
section>h2{font-size:16px;margin:0 0 12px}h3{font-size:14px;margin:16px 0 8px}
.muted{color:var(--muted)}.small{font-size:12px}
table{border-collapse:collapse;width:100%}th,td{padding:6px 10px;text-align:left;
border-bottom:1px solid var(--line);vertical-align:top}th{font-size:12px;color:var(--muted);
font-weight:600;white-space:nowrap}th a{color:inherit}td.num,th.num{text-align:right;
font-variant-numeric:tabular-nums;white-space:nowrap}tr.sel td{background:#eef2ff}
.bar{height:8px;background:#e0e7ff;border-radius:4px;min-width:60px}
.bar i{display:block;height:8px;background:var(--accent);border-radius:4px}
.pill{display:inline-block;padding:1px 8px;border-radius:10px;background:#eef2ff;color:#3730a3;
font-size:12px;margin-right:4px;white-space:nowrap}.pill.err{background:#ffe3e3;color:#c92a2a}
.pill.warn{background:#fff3bf;color:#8a6100}.pill.ok{background:#d3f9d8;color:#2b8a3e}
.grid2{display:grid;grid-template-columns:1fr 1fr;gap:18px}
@media(max-width:1000px){.grid2{grid-template-columns:1fr}}
.chart{border:1px solid var(--line);border-radius:8px;padding:8px 10px}
.chart h4{margin:0 0 4px;font-size:12px;color:var(--muted);font-weight:600}
svg text{font:11px system-ui,sans-serif;fill:#667085}
pre{background:#0f172a;color:#e2e8f0;padding:10px 12px;border-radius:8px;overflow:auto;
font:12px/1.45 ui-monospace,SFMono-Regular,Menlo,monospace;max-height:520px;white-space:pre-wrap;
word-break:break-all}
pre .hl{background:#7f1d1d;display:inline-block;width:100%}
code{font:12px ui-monospace,SFMono-Regular,Menlo,monospace;background:#f1f3f5;padding:0 4px;
border-radius:4px;word-break:break-all}
.wf{border:1px solid var(--line);border-radius:8px;overflow:hidden}
.wf details{border-top:1px solid var(--line)}.wf details:first-child{border-top:0}
.wf summary{list-style:none;display:grid;grid-template-columns:minmax(280px,38%) 1fr 90px;gap:10px;
padding:5px 10px;cursor:pointer;align-items:center}
.wf summary::-webkit-details-marker{display:none}.wf summary:hover{background:#f8fafc}
.wf .lbl{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.wf .lbl .n{color:var(--muted);font-size:12px;margin-right:6px}
.wf .track{position:relative;height:14px;background:repeating-linear-gradient(90deg,#f8fafc 0,
#f8fafc 10%,#f1f5f9 10%,#f1f5f9 20%);border-radius:3px}
.wf .seg{position:absolute;top:2px;height:10px;border-radius:2px;min-width:2px}
.wf .dur{text-align:right;font-variant-numeric:tabular-nums;font-size:12px;color:var(--muted)}
.wf .body{padding:6px 14px 12px 24px;background:#fafbfc}
.c-sql{background:var(--sql)}.c-http{background:var(--http)}.c-root{background:var(--root)}
.c-other{background:var(--php)}
.kv{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;font-size:13px}
.kv div:nth-child(odd){color:var(--muted)}
.errbox{border:1px solid #ffc9c9;background:#fff5f5;border-radius:8px;padding:10px 14px;margin:8px 0}
.errbox .msg{font-weight:600;color:#c92a2a;word-break:break-word}
.frames{margin:6px 0 0;padding:0;list-style:none;font-size:13px}
.frames li{padding:3px 0;border-top:1px dashed var(--line)}
.frames summary{cursor:pointer}
.legend span{display:inline-block;margin-right:12px;font-size:12px;color:var(--muted)}
.legend i{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:4px;
vertical-align:-1px}
.empty{padding:18px;text-align:center;color:var(--muted);border:1px dashed var(--line);
border-radius:8px}
#fresh{display:none;position:fixed;right:20px;bottom:20px;background:#111827;color:#fff;
padding:10px 16px;border-radius:8px;box-shadow:0 4px 14px rgba(0,0,0,.2)}
#fresh a{color:#93c5fd;margin-left:8px}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px}
.card{border:1px solid var(--line);border-radius:8px;padding:8px 12px}
.card .v{font-size:18px;font-weight:600}
.card .k{overflow-wrap:anywhere}
.facts{display:flex;flex-wrap:wrap;gap:6px 18px;margin:4px 0 12px;font-size:13px}
.facts span{color:var(--muted);margin-right:6px}.card .k{font-size:12px;color:var(--muted)}
"""

SCRIPT = """// Offers (or, on an empty dashboard, does) a reload when new data arrives.
(function () {
  var body = document.body, last = body.getAttribute('data-last-id');
  var empty = body.getAttribute('data-empty') === '1';
  var box = document.getElementById('fresh');
  function poll() {
    fetch('/api/local/state', {cache: 'no-store'}).then(function (r) { return r.json(); })
      .then(function (s) {
        if (String(s.last_id) !== last) {
          if (empty) { location.reload(); return; }
          if (box) box.style.display = 'block';
        }
      }).catch(function () {}).then(function () { setTimeout(poll, 3000); });
  }
  setTimeout(poll, 3000);
})();
"""


def page(title, body, last_id=0, empty=False):
    return (
        "<!doctype html><html lang=en><head><meta charset=utf-8>"
        "<meta name=viewport content='width=device-width,initial-scale=1'>"
        "<title>%s</title><style>%s</style></head>"
        "<body data-last-id='%d' data-empty='%d'>%s"
        "<div id=fresh>New data arrived<a href=''>reload</a></div>"
        "<script src='/dashboard.js'></script></body></html>"
        % (esc(title), CSS, int(last_id), 1 if empty else 0, body))


def not_found():
    return page("Not found", "<main><section><h2>Not found</h2><a href='/'>Back to the "
                             "dashboard</a></section></main>")


# ---- data shaping -----------------------------------------------------------


class Hist:
    """Counts merged from the run-length histograms of several reports."""

    def __init__(self):
        self.sf = None
        self.counts = {}

    def add(self, text):
        try:
            h = json.loads(text) if text else None
        except ValueError:
            return
        got = wire.decode_hdr(h)
        if not got:
            return
        sf, counts = got
        if self.sf is None:
            self.sf = sf
        if sf != self.sf:
            return
        for i, c in counts.items():
            self.counts[i] = self.counts.get(i, 0) + c

    def total(self):
        return sum(self.counts.values())

    def quantile(self, q):
        return wire.hdr_quantile(self.counts, self.sf or 1, q)


def app_labels(backend, keys):
    names = backend.settings.names()
    out = {}
    for k in keys:
        out[k] = names.get(k) or ("app …" + k[-6:] if len(k) > 6 else "app " + k)
    return out


def operations_table(backend):
    rows = backend.store.query(
        "SELECT app, service, operation, requests, errors, avg, wt95, max, impact, histogram,"
        " received FROM operations ORDER BY received")
    ops = {}
    for r in rows:
        key = (r["app"], r["service"], r["operation"])
        o = ops.get(key)
        if o is None:
            o = ops[key] = {"app": r["app"], "service": r["service"], "op": r["operation"],
                            "requests": 0, "errors": 0, "max": 0, "impact": 0, "wavg": 0,
                            "wt95": 0, "hist": Hist(), "last": 0}
        o["requests"] += r["requests"]
        o["errors"] += r["errors"]
        o["max"] = max(o["max"], r["max"])
        o["impact"] += r["impact"]
        o["wavg"] += r["avg"] * r["requests"]
        o["wt95"] = max(o["wt95"], r["wt95"])
        o["last"] = r["received"]
        o["hist"].add(r["histogram"])
    for o in ops.values():
        h = o["hist"]
        if h.total() > 0:
            o["avg"] = h.quantile(50)
            o["p95"] = min(h.quantile(95), o["max"])
        else:
            o["avg"] = o["wavg"] // o["requests"] if o["requests"] else 0
            o["p95"] = min(o["wt95"], o["max"])
    return ops


# ---- SVG plots ----------------------------------------------------------------


def _nice_max(v):
    if v <= 0:
        return 1
    m = 1
    while m * 10 <= v:
        m *= 10
    for f in (1, 2, 2.5, 5, 10):
        if f * m >= v:
            return f * m
    return 10 * m


def svg_series(points, series, unit="", height=170, bars=None):
    """A time chart. points: [t]; series: [(label, color, [values])] drawn as
    lines; bars: optional (label, color, [values]) drawn as bars."""
    width, left, right, top, bottom = 560, 58, 10, 10, 24
    if not points:
        return "<div class=empty>no reports yet</div>"
    values = [v for _, _, vs in series for v in vs] + (bars[2] if bars else [])
    ymax = _nice_max(max(values) if values else 1)
    t0, t1 = min(points), max(points)
    span = (t1 - t0) or 1
    pw, ph = width - left - right, height - top - bottom

    inset = 16  # keeps the first and last bar inside the plot

    def x(t):
        return left + inset + ((pw - 2 * inset) * (t - t0) / span if len(points) > 1
                               else (pw - 2 * inset) / 2)

    def y(v):
        return top + ph - ph * v / ymax

    out = ["<svg viewBox='0 0 %d %d' width='100%%' role=img>" % (width, height)]
    for i in range(5):
        v = ymax * i / 4
        out.append("<line x1=%d x2=%d y1=%.1f y2=%.1f stroke='#eef0f3'/>" %
                   (left, width - right, y(v), y(v)))
        out.append("<text x=%d y=%.1f text-anchor=end>%s</text>" %
                   (left - 6, y(v) + 4, esc(("%g" % v) + unit)))
    for t, anchor in (((t0, "start"), (t1, "end")) if t1 > t0 else ((t0, "middle"),)):
        out.append("<text x=%.1f y=%d text-anchor=%s>%s</text>" %
                   (x(t), height - 6, anchor, esc(clock(t))))
    if bars:
        bw = max(3.0, min(24.0, pw / max(1, len(points)) * 0.6))
        for t, v in zip(points, bars[2]):
            out.append("<rect x=%.1f y=%.1f width=%.1f height=%.1f fill='%s' rx=2>"
                       "<title>%s %s: %s</title></rect>" %
                       (x(t) - bw / 2, y(v), bw, max(0.0, top + ph - y(v)), bars[1],
                        esc(clock(t)), esc(bars[0]), esc(v)))
    for label, color, vs in series:
        pts = " ".join("%.1f,%.1f" % (x(t), y(v)) for t, v in zip(points, vs))
        out.append("<polyline points='%s' fill=none stroke='%s' stroke-width='2'/>" % (pts, color))
        for t, v in zip(points, vs):
            out.append("<circle cx=%.1f cy=%.1f r=2.5 fill='%s'><title>%s %s: %s%s</title>"
                       "</circle>" % (x(t), y(v), color, esc(clock(t)), esc(label), esc(v),
                                      esc(unit)))
    out.append("</svg>")
    legend = "".join("<span><i style='background:%s'></i>%s</span>" % (c, esc(lbl))
                     for lbl, c, _ in ([bars] if bars else []) + list(series))
    return "".join(out) + "<div class=legend>%s</div>" % legend


def svg_histogram(hist):
    if hist.total() == 0:
        return ("<div class=empty>no histogram: the operation is not detailed, or no request "
                "fell into the histogram's range</div>")
    width, height, left, bottom, top = 1120, 210, 46, 34, 10
    idxs = sorted(hist.counts)
    lo, hi = idxs[0], idxs[-1]
    # A few empty buckets on both sides give a lone spike its context.
    pad = max(2, (24 - (hi - lo + 1)) // 2)
    lo, hi = max(0, lo - pad), hi + pad
    n = hi - lo + 1
    cmax = _nice_max(max(hist.counts.values()))
    pw, ph = width - left - 10, height - top - bottom
    bw = pw / n
    p50, p95 = hist.quantile(50), hist.quantile(95)
    out = ["<svg viewBox='0 0 %d %d' width='100%%' role=img>" % (width, height)]
    for i in range(5):
        v = cmax * i / 4
        yy = top + ph - ph * v / cmax
        out.append("<line x1=%d x2=%d y1=%.1f y2=%.1f stroke='#eef0f3'/>" %
                   (left, width - 10, yy, yy))
        out.append("<text x=%d y=%.1f text-anchor=end>%g</text>" % (left - 6, yy + 4, v))
    step = max(1, n // 8)
    for k, idx in enumerate(range(lo, hi + 1)):
        low, high = wire.hdr_value_range(idx, hist.sf)
        c = hist.counts.get(idx, 0)
        xx = left + k * bw
        if c:
            hh = ph * c / cmax
            color = "#e8590c" if low <= p95 <= high else (
                "#2f9e44" if low <= p50 <= high else "#4c6ef5")
            rng = "%d ms" % low if low == high else "%d–%d ms" % (low, high)
            out.append("<rect x=%.1f y=%.1f width=%.1f height=%.1f fill='%s' rx=1>"
                       "<title>%s: %d requests</title></rect>" %
                       (xx + 0.5, top + ph - hh, max(1.0, bw - 1), hh, color, esc(rng), c))
        if k % step == 0:
            out.append("<text x=%.1f y=%d text-anchor=middle>%d</text>" %
                       (xx + bw / 2, height - bottom + 14, low))
    out.append("<text x=%d y=%d text-anchor=middle>latency (ms, low end of each bucket)</text>"
               % (left + pw / 2, height - 4))
    out.append("</svg>")
    return "".join(out) + (
        "<div class=legend><span><i style='background:#4c6ef5'></i>requests per bucket</span>"
        "<span><i style='background:#2f9e44'></i>median bucket (%s)</span>"
        "<span><i style='background:#e8590c'></i>p95 bucket (%s)</span>"
        "<span>%s requests in the histogram</span></div>"
        % (esc(fmt_ms(p50)), esc(fmt_ms(p95)), esc(fmt_int(hist.total()))))


def svg_spark(values, color, height=36, width=160):
    if not values:
        return ""
    vmax = max(values) or 1
    n = len(values)
    pts = " ".join("%.1f,%.1f" % (width * i / max(1, n - 1), height - 2 - (height - 4) * v / vmax)
                   for i, v in enumerate(values))
    return ("<svg viewBox='0 0 %d %d' width=%d height=%d><polyline points='%s' fill=none "
            "stroke='%s' stroke-width='1.5'/></svg>" % (width, height, width, height, pts, color))


# ---- sections -------------------------------------------------------------------

COLUMNS = [("op", "Operation"), ("requests", "Requests"), ("errors", "Errors"),
           ("avg", "Avg"), ("p95", "P95"), ("max", "Max"), ("impact", "Impact")]


def section_operations(backend, params, ops, labels, selected):
    sort = params.get("sort", "impact")
    if sort not in dict(COLUMNS):
        sort = "impact"
    direction = params.get("dir", "asc" if sort == "op" else "desc")
    reverse = direction == "desc"
    out = ["<section id=operations><h2>Applications, services and operations</h2>"]
    if not ops:
        out.append("<div class=empty>No report has arrived yet. The daemon sends its first "
                   "report right after its first request, then one every interval.</div>"
                   "</section>")
        return "".join(out)
    by_app = {}
    for o in ops.values():
        by_app.setdefault(o["app"], {}).setdefault(o["service"], []).append(o)
    for app in sorted(by_app, key=lambda a: labels.get(a, a)):
        services = by_app[app]
        total = sum(o["requests"] for s in services.values() for o in s)
        out.append("<h3>%s <span class='muted small'>%s requests · %s</span></h3>" %
                   (esc(labels.get(app, app)), esc(fmt_int(total)),
                    esc(plural(len(services), "service"))))
        for service in sorted(services):
            rows = services[service]
            rows.sort(key=lambda o: o["op"])  # ties keep the names' order
            rows.sort(key=lambda o: o[sort], reverse=reverse)
            impact_max = max([o["impact"] for o in rows] + [1])
            out.append("<table class=ops><thead><tr>")
            for key, label in COLUMNS:
                nd = "asc" if (key == sort and reverse) or (key != sort and key == "op") else "desc"
                arrow = (" ▾" if reverse else " ▴") if key == sort else ""
                cls = "" if key == "op" else " class=num"
                head = label if key != "op" else "Operation · service %s" % esc(service)
                out.append("<th%s><a href='%s#operations'>%s%s</a></th>" %
                           (cls, esc(link(params, sort=key, dir=nd)), head, arrow))
            out.append("<th>Share of time</th></tr></thead><tbody>")
            for o in rows:
                sel = (o["app"], o["service"], o["op"]) == selected
                href = link(params, app=o["app"], service=o["service"], op=o["op"])
                err_cls = " class='num'" if not o["errors"] else " class='num' style='color:#c92a2a'"
                out.append(
                    "<tr%s><td><a class=opname href='%s#detail'>%s</a></td>"
                    "<td class=num>%s</td><td%s>%s</td><td class=num>%s</td>"
                    "<td class=num>%s</td><td class=num>%s</td><td class=num>%s</td>"
                    "<td><div class=bar><i style='width:%.1f%%'></i></div></td></tr>" %
                    (" class=sel" if sel else "", esc(href), esc(o["op"] or "(empty)"),
                     esc(fmt_int(o["requests"])), err_cls, esc(fmt_int(o["errors"])),
                     esc(fmt_ms(o["avg"])), esc(fmt_ms(o["p95"])), esc(fmt_ms(o["max"])),
                     esc(fmt_ms(o["impact"])), 100.0 * o["impact"] / impact_max))
            out.append("</tbody></table>")
    out.append("<p class='muted small'>Avg and P95 are read from the histograms the daemon "
               "sent (its avg is the median), merged over all stored reports; impact is the "
               "sum of wall times.</p></section>")
    return "".join(out)


def section_detail(backend, ops, labels, selected):
    o = ops.get(selected)
    if not o:
        return ""
    app, service, op = selected
    rows = backend.store.query(
        "SELECT received, requests, errors, avg, wt95, max FROM operations WHERE app=? AND"
        " service=? AND operation=? ORDER BY received", (app, service, op))
    t = [r["received"] for r in rows]
    req_chart = svg_series(t, [("errors", "#e03131", [r["errors"] for r in rows])],
                           bars=("requests", "#74c0fc", [r["requests"] for r in rows]))
    lat_chart = svg_series(t, [("avg (median)", "#2f9e44", [r["avg"] for r in rows]),
                               ("p95", "#e8590c", [r["wt95"] for r in rows]),
                               ("max", "#c92a2a", [r["max"] for r in rows])], unit=" ms")
    return (
        "<section id=detail><h2>%s <span class='muted small'>%s · service %s</span></h2>"
        "<div class=cards>%s</div><div class=grid2 style='margin-top:14px'>"
        "<div class=chart><h4>Requests per report</h4>%s</div>"
        "<div class=chart><h4>Latency per report</h4>%s</div></div>"
        "<div class=chart style='margin-top:14px'><h4>Latency histogram (HDR runs of all "
        "reports)</h4>%s</div></section>"
        % (esc(op or "(empty)"), esc(labels.get(app, app)), esc(service),
           "".join("<div class=card><div class=v>%s</div><div class=k>%s</div></div>" %
                   (esc(v), esc(k)) for k, v in [
                       ("requests", fmt_int(o["requests"])), ("errors", fmt_int(o["errors"])),
                       ("avg (median)", fmt_ms(o["avg"])), ("p95", fmt_ms(o["p95"])),
                       ("max", fmt_ms(o["max"])), ("impact", fmt_ms(o["impact"])),
                       ("reports", fmt_int(len(rows)))]),
           req_chart, lat_chart, svg_histogram(o["hist"])))


def span_kind(name, index):
    if index == 0:
        return "root"
    if name in ("sql", "doctrine.query") or name.startswith("sql"):
        return "sql"
    if name == "http" or name.startswith("http"):
        return "http"
    return "other"


def _pairs(span):
    b = span.get("b") if isinstance(span.get("b"), list) else []
    e = span.get("e") if isinstance(span.get("e"), list) else []
    return [(wire._int(x), wire._int(y)) for x, y in zip(b, e)]


def render_waterfall(p):
    spans = wire.spans_of(p)
    if not spans:
        return "<div class=empty>this trace has no spans</div>"
    total = 1
    for s in spans:
        for b, e in _pairs(s):
            total = max(total, e)
    out = ["<div class=wf>"]
    for i, s in enumerate(spans):
        name = s.get("n") if isinstance(s.get("n"), str) else ""
        a = s.get("a") if isinstance(s.get("a"), dict) else {}
        a = {str(k): v if isinstance(v, str) else json.dumps(v) for k, v in a.items()}
        kind = span_kind(name, i)
        pairs = _pairs(s)
        dur = sum(max(0, e - b) for b, e in pairs)
        label = a.get("title") or a.get("sql") or ""
        badges = ""
        if a.get("n+1") == "1":
            badges += "<span class='pill warn'>×%d repeated</span>" % len(pairs)
        if s.get("stack"):
            badges += "<span class=pill>stack</span>"
        if i == 0 and "err_msg" in a:
            badges += "<span class='pill err'>error</span>"
        segs = "".join(
            "<span class='seg c-%s' style='left:%.2f%%;width:%.2f%%' title='%s'></span>" %
            (kind, 100.0 * b / total, max(0.15, 100.0 * (e - b) / total),
             esc("%s – %s" % (fmt_us(b), fmt_us(e)))) for b, e in pairs)
        out.append("<details><summary><span class=lbl><span class=n>%s</span>%s %s</span>"
                   "<span class=track>%s</span><span class=dur>%s</span></summary>" %
                   (esc(name), esc(label), badges, segs, esc(fmt_us(dur))))
        body = ["<div class=body>"]
        if "sql" in a:
            body.append("<div class='small muted'>SQL as sent (anonymised by the daemon)</div>"
                        "<pre>%s</pre>" % esc(a["sql"]))
        if a:
            body.append("<div class=kv>%s</div>" % "".join(
                "<div>%s</div><div><code>%s</code></div>" % (esc(k), esc(v))
                for k, v in sorted(a.items()) if k not in ("sql",)))
        else:
            body.append("<div class='muted small'>no annotations</div>")
        if len(pairs) > 1:
            body.append("<div class='muted small' style='margin-top:6px'>%d occurrences: %s</div>"
                        % (len(pairs), esc(", ".join(fmt_us(e - b) for b, e in pairs[:50]))))
        stack = s.get("stack") if isinstance(s.get("stack"), list) else []
        if stack:
            body.append("<h4 class=small>Call stack</h4><ol class=frames>%s</ol>" % "".join(
                "<li><code>%s</code></li>" % esc(
                    ((f.get("class") + "::") if isinstance(f.get("class"), str) and f.get("class")
                     else "") + (f.get("function") if isinstance(f.get("function"), str) else ""))
                for f in stack if isinstance(f, dict)))
        body.append("</div>")
        out.append("".join(body) + "</details>")
    out.append("</div><div class=legend style='margin-top:6px'><span><i class=c-root></i>request"
               "</span><span><i class=c-sql></i>SQL</span><span><i class=c-http></i>HTTP</span>"
               "<span><i class=c-other></i>other</span><span>click a row for its details</span>"
               "</div>")
    return "".join(out)


def trace_error_box(p):
    spans = wire.spans_of(p)
    a = spans[0].get("a") if spans and isinstance(spans[0].get("a"), dict) else {}
    if "err_msg" not in a and "err_exception" not in a:
        return ""
    return ("<div class=errbox><div class=msg>%s%s</div>%s</div>" % (
        esc(a.get("err_exception", "")) + (": " if a.get("err_exception") else ""),
        esc(a.get("err_msg", "")),
        ("<pre>%s</pre>" % esc(a["err_trace"])) if a.get("err_trace") else ""))


def section_traces(backend, params, labels_by_hash, selected):
    rows = backend.store.query(
        "SELECT id, received, via, app, operation, wt, err, spans FROM traces ORDER BY id DESC"
        " LIMIT ?", (MAX_TRACE_ROWS,))
    out = ["<section id=traces><h2>Traces</h2>"]
    if not rows:
        out.append("<div class=empty>No trace yet. Traces come one by one (kept outright) or in "
                   "batches with a report (sampled).</div></section>")
        return "".join(out)
    want = params.get("trace", "")
    chosen = None
    if want.isdigit():
        got = backend.store.query("SELECT * FROM traces WHERE id=?", (int(want),))
        chosen = got[0] if got else None
    if chosen is None and selected:
        got = backend.store.query(
            "SELECT * FROM traces WHERE operation=? ORDER BY spans DESC, id DESC LIMIT 1",
            (selected[2],))
        chosen = got[0] if got else None
    if chosen is None:
        got = backend.store.query("SELECT * FROM traces ORDER BY spans DESC, id DESC LIMIT 1")
        chosen = got[0] if got else None
    out.append("<table><thead><tr><th>Received</th><th>Operation</th><th>Application</th>"
               "<th class=num>Wall time</th><th class=num>Spans</th><th>How</th><th></th></tr>"
               "</thead><tbody>")
    for r in rows:
        out.append("<tr%s><td>%s <span class='muted small'>%s</span></td>"
                   "<td><a href='%s#traces'>%s</a></td><td>%s</td><td class=num>%s</td>"
                   "<td class=num>%d</td><td>%s</td><td>%s</td></tr>" %
                   (" class=sel" if chosen and r["id"] == chosen["id"] else "",
                    esc(clock(r["received"])), esc(ago(r["received"])),
                    esc(link(params, trace=r["id"])), esc(r["operation"] or "(empty)"),
                    esc(labels_by_hash.get(r["app"], wire.anonymize_api_key(r["app"]))),
                    esc(fmt_ms(r["wt"])), r["spans"],
                    "<span class=pill>single</span>" if r["via"] == "single"
                    else "<span class=pill>batch</span>",
                    "<span class='pill err'>failed</span>" if r["err"] else ""))
    out.append("</tbody></table>")
    if chosen:
        try:
            p = json.loads(chosen["profile"])
        except ValueError:
            p = {}
        data = p.get("data") if isinstance(p.get("data"), dict) else {}
        facts = [("operation", p.get("op")), ("wall time", fmt_ms(wire._int(p.get("wt")))),
                 ("server", p.get("server")), ("environment", p.get("env") or "(none)"),
                 ("trace id", p.get("id")), ("service", p.get("service") or "(default)"),
                 ("memory", p.get("mem")), ("call-graph entries", len(data)),
                 ("sent", "single trace" if chosen["via"] == "single" else "in a trace batch")]
        if isinstance(p.get("vars"), dict):
            facts += [("vars." + str(k), v) for k, v in sorted(p["vars"].items())]
        out.append("<h3 id=waterfall>Trace of %s <span class='muted small'>received %s · "
                   "<a href='/request/%d'>as received</a></span></h3>%s"
                   "<div class=facts>%s</div>%s" % (
                       esc(p.get("op") or "(empty)"), esc(clock(chosen["received"])),
                       chosen["request_id"], trace_error_box(p),
                       "".join("<div><span>%s</span>%s</div>" % (esc(k), esc(v))
                               for k, v in facts), render_waterfall(p)))
    out.append("</section>")
    return "".join(out)


def render_excerpt(code, line):
    if not code:
        return ""
    lines = code.split("\n")
    first = line - 5
    if first < 1:
        # Near the top of a file the daemon starts every kept line with a line feed.
        if lines and lines[0] == "":
            lines = lines[1:]
        first = 1
    out = []
    for k, text in enumerate(lines):
        n = first + k
        t = "%5d  %s" % (n, text)
        out.append("<span class=hl>%s</span>" % esc(t) if n == line else esc(t))
    return "<pre>%s</pre>" % "\n".join(out)


def section_errors(backend, labels):
    rows = backend.store.query(
        "SELECT app, fingerprint, service, occurrences, ops, error, received FROM error_groups"
        " ORDER BY received")
    groups = {}
    for r in rows:
        g = groups.setdefault((r["app"], r["fingerprint"]), {
            "app": r["app"], "fp": r["fingerprint"], "service": r["service"], "num": 0,
            "ops": {}, "error": {}, "first": r["received"], "last": 0, "reports": 0})
        g["num"] += r["occurrences"]
        g["reports"] += 1
        g["last"] = r["received"]
        try:
            ops = json.loads(r["ops"])
            g["error"] = json.loads(r["error"])
        except ValueError:
            ops = {}
        if isinstance(ops, dict):
            for k, v in ops.items():
                g["ops"][k] = g["ops"].get(k, 0) + wire._int(v)
    out = ["<section id=errors><h2>Error groups</h2>"]
    if not groups:
        out.append("<div class=empty>No error group yet. Errors travel with the daemon's timed "
                   "reports, once the application's settings (errors on) have reached it.</div>"
                   "</section>")
        return "".join(out)
    for g in sorted(groups.values(), key=lambda g: -g["num"]):
        e = g["error"] if isinstance(g["error"], dict) else {}
        etype = e.get("type")
        etype = etype if isinstance(etype, str) else ("" if etype is None else json.dumps(etype))
        frames = e.get("trace") if isinstance(e.get("trace"), list) else []
        items = []
        for f in frames[:60]:
            if not isinstance(f, dict):
                continue
            loc = ""
            if f.get("file"):
                loc = "%s:%d" % (f.get("file"), wire._int(f.get("line")))
            excerpt = render_excerpt(f.get("code") if isinstance(f.get("code"), str) else "",
                                     wire._int(f.get("line")))
            head = "<code>%s</code> <span class='muted small'>%s</span>" % (
                esc(f.get("function", "")), esc(loc))
            if excerpt:
                # The first frame's source is shown; the others open on a click.
                items.append("<li><details%s><summary>%s</summary>%s</details></li>" % (
                    " open" if not items else "", head, excerpt))
            else:
                items.append("<li>%s</li>" % head)
        ann = e.get("annotations") if isinstance(e.get("annotations"), dict) else {}
        out.append(
            "<div class=errbox><div class=msg>%s%s</div>"
            "<div class=small style='margin:4px 0'><span class='pill err'>%s</span>"
            "%s <span class=muted>%s · service %s · source <code>%s</code> · fingerprint "
            "<code>%s</code> · last %s</span></div>%s%s</div>" % (
                esc(etype) + (": " if etype else ""), esc(e.get("message", "")),
                esc(fmt_int(g["num"]) + (" occurrence" if g["num"] == 1 else " occurrences")),
                "".join("<span class=pill>%s ×%s</span>" % (esc(op or "(empty)"), esc(n))
                        for op, n in sorted(g["ops"].items(), key=lambda x: -x[1])),
                esc(labels.get(g["app"], g["app"])), esc(g["service"]), esc(e.get("source", "")),
                esc(g["fp"]), esc(ago(g["last"])),
                ("<ol class=frames>%s</ol>" % "".join(items)) if items else
                "<div class='muted small'>no stack frames</div>",
                ("<div class=kv style='margin-top:6px'>%s</div>" % "".join(
                    "<div>%s</div><div><code>%s</code></div>" % (esc(k), esc(v))
                    for k, v in sorted(ann.items()))) if ann else ""))
    out.append("</section>")
    return "".join(out)


def section_host(backend):
    rep = backend.store.query("SELECT * FROM reports ORDER BY id DESC LIMIT 1")
    out = ["<section id=host><h2>Host</h2>"]
    if not rep:
        out.append("<div class=empty>The host's figures come with the first report.</div>"
                   "</section>")
        return "".join(out)
    r = rep[0]
    try:
        variables = json.loads(r["vars"])
        debug = json.loads(r["debug"])
    except ValueError:
        variables, debug = {}, {}
    facts = [("server", r["server"]), ("environment", r["env"] or "(none)"),
             ("last report", "%s (%s)" % (clock(r["received"]), ago(r["received"])))]
    if isinstance(variables, dict):
        facts += [(k, v) for k, v in sorted(variables.items())]
    out.append("<div class=grid2><div><h3>Reported with every report</h3><div class=kv>%s</div>"
               "</div>" % "".join("<div>%s</div><div>%s</div>" % (esc(k), esc(v))
                                  for k, v in facts))
    # Host metrics ride on the root span of every trace.
    traces = backend.store.query(
        "SELECT received, profile FROM traces ORDER BY id DESC LIMIT 200")
    series = {}
    for t in reversed(traces):
        try:
            spans = wire.spans_of(json.loads(t["profile"]))
        except ValueError:
            continue
        a = spans[0].get("a") if spans and isinstance(spans[0].get("a"), dict) else {}
        for k, v in a.items():
            if isinstance(k, str) and k.startswith("server.") and isinstance(v, str):
                try:
                    series.setdefault(k, []).append(float(v))
                except ValueError:
                    pass
    if series:
        rows = "".join("<tr><td><code>%s</code></td><td class=num>%s</td><td>%s</td></tr>" % (
            esc(k), esc(("%.2f" % vs[-1]).rstrip("0").rstrip(".")), svg_spark(vs, "#4c6ef5"))
            for k, vs in sorted(series.items()))
        out.append("<div><h3>Host metrics on traces</h3><table><thead><tr><th>metric</th>"
                   "<th class=num>latest</th><th>over the last traces</th></tr></thead><tbody>"
                   "%s</tbody></table></div>" % rows)
    else:
        out.append("<div><h3>Host metrics on traces</h3><div class=empty>none yet (or host "
                   "metrics are off)</div></div>")
    out.append("</div>")
    if isinstance(debug, dict) and debug:
        out.append("<h3>Daemon counters (from the last report)</h3><div class=cards>%s</div>" %
                   "".join("<div class=card><div class=v>%s</div><div class=k>%s</div></div>" %
                           (esc(v), esc(k)) for k, v in sorted(debug.items())))
    out.append("</section>")
    return "".join(out)


def section_crashes(backend):
    rows = backend.store.query("SELECT * FROM crashes ORDER BY id DESC LIMIT ?",
                               (MAX_CRASH_ROWS,))
    out = ["<section id=crashes><h2>Crash reports</h2>"]
    if not rows:
        out.append("<div class=empty>No crash report. Good.</div></section>")
        return "".join(out)
    for r in rows:
        out.append("<div class=errbox><div class=msg>%s</div><div class='muted small'>%s · "
                   "server %s · %s · <a href='/request/%d'>as received</a></div><pre>%s</pre>"
                   "</div>" % (esc(r["msg"].splitlines()[0] if r["msg"] else "(no message)"),
                               esc(r["time"]), esc(r["server"]),
                               esc("%s:%d" % (r["file"], r["line"])), r["request_id"],
                               esc(r["msg"])))
    out.append("</section>")
    return "".join(out)


def section_requests(backend):
    rows = backend.store.query(
        "SELECT id, received, method, path, status, body_bytes, summary FROM requests ORDER BY"
        " id DESC LIMIT ?", (MAX_REQUEST_ROWS,))
    out = ["<section id=requests><h2>What leaves this host</h2><p class='muted small'>Every "
           "request the daemon made, newest first. Open one to see its body decoded exactly "
           "as it arrived (base64 and gzip undone, nothing else changed).</p>"]
    if not rows:
        out.append("<div class=empty>Nothing received yet.</div></section>")
        return "".join(out)
    out.append("<table><thead><tr><th>Received</th><th>Request</th><th class=num>Status</th>"
               "<th class=num>Bytes</th><th>Contents</th></tr></thead><tbody>")
    for r in rows:
        status = ("<span class='pill err'>%d</span>" % r["status"]) if r["status"] >= 400 else \
            ("<span class='pill ok'>%d</span>" % r["status"])
        out.append("<tr><td>%s</td><td><a href='/request/%d'>%s %s</a></td><td class=num>%s"
                   "</td><td class=num>%s</td><td>%s</td></tr>" % (
                       esc(clock(r["received"])), r["id"], esc(r["method"]), esc(r["path"]),
                       status, esc(fmt_int(r["body_bytes"])), esc(r["summary"])))
    out.append("</tbody></table></section>")
    return "".join(out)


def header(backend, counts):
    last = backend.store.query("SELECT received FROM reports ORDER BY id DESC LIMIT 1")
    stats = [("reports", fmt_int(counts["reports"])), ("traces", fmt_int(counts["traces"])),
             ("error groups", fmt_int(counts["error_groups"])),
             ("requests stored", fmt_int(counts["requests"]))]
    last_txt = ("last report %s" % ago(last[0]["received"])) if last else "waiting for the daemon"
    return ("<header><h1>ombrexa · local backend</h1><div class=stats>%s<span>%s</span></div>"
            "</header><nav><a href='/#operations'>Operations</a><a href='/#detail'>Operation</a>"
            "<a href='/#traces'>Traces</a><a href='/#errors'>Errors</a><a href='/#host'>Host</a>"
            "<a href='/#crashes'>Crashes</a><a href='/#requests'>What leaves this host</a>"
            "</nav>" % ("".join("<span><b>%s</b> %s</span>" % (esc(v), esc(k))
                                for k, v in stats), esc(last_txt)))


def render_page(backend, params):
    params = {k: v for k, v in params.items() if k in
              ("sort", "dir", "app", "service", "op", "trace")}
    flat = {k: v[0] for k, v in params.items() if v}
    counts = backend.store.counts()
    ops = operations_table(backend)
    keys = set(backend.store.known_api_keys()) | {o["app"] for o in ops.values()}
    labels = app_labels(backend, keys)
    labels_by_hash = {wire.hash_api_key(k): v for k, v in labels.items()}
    selected = (flat.get("app"), flat.get("service"), flat.get("op"))
    if selected not in ops:
        selected = max(ops, key=lambda k: (ops[k]["impact"], k)) if ops else None
    body = [header(backend, counts), "<main>",
            section_operations(backend, flat, ops, labels, selected),
            section_detail(backend, ops, labels, selected) if selected else "",
            section_traces(backend, flat, labels_by_hash, selected),
            section_errors(backend, labels), section_host(backend), section_crashes(backend),
            section_requests(backend), "</main>"]
    empty = counts["reports"] == 0 and counts["traces"] == 0
    return page("ombrexa local backend", "".join(body), counts["last_id"], empty)


def _pretty(text):
    try:
        return json.dumps(json.loads(text), indent=2, ensure_ascii=False)
    except ValueError:
        return text


def render_request(backend, rid, params):
    if not rid.isdigit():
        return None
    rows = backend.store.query("SELECT * FROM requests WHERE id=?", (int(rid),))
    if not rows:
        return None
    r = rows[0]
    pretty = one(params, "pretty") == "1"
    try:
        headers = json.loads(r["headers"])
        decoded = json.loads(r["decoded"])
    except ValueError:
        headers, decoded = {}, []
    parts = []
    for field in decoded:
        if not (isinstance(field, list) and len(field) == 3):
            continue
        name, encoding, text = (str(x) for x in field)
        shown = _pretty(text) if pretty and encoding != "rejected" else text
        cut = len(shown) > MAX_BODY_CHARS
        parts.append("<h3>Field <code>%s</code> <span class='muted small'>%s · %s characters"
                     "%s</span></h3><pre>%s</pre>" % (
                         esc(name), esc({"json": "plain JSON", "base64+gzip":
                                         "base64 of gzip on the wire, decoded here",
                                         "rejected": "refused body, first bytes"}.get(
                                             encoding, encoding)),
                         esc(fmt_int(len(text))), " · cut for display" if cut else "",
                         esc(shown[:MAX_BODY_CHARS])))
    if r["answer"]:
        parts.append("<h3>Answer of this backend</h3><pre>%s</pre>" % esc(
            _pretty(r["answer"]) if pretty else r["answer"]))
    toggle = ("<a href='/request/%d'>exact text</a>" % r["id"]) if pretty else (
        "<a href='/request/%d?pretty=1'>pretty-printed</a>" % r["id"])
    body = (
        "<header><h1><a href='/' style='color:#fff'>ombrexa · local backend</a></h1></header>"
        "<main><section><h2>%s %s <span class='muted small'>%s · status %d · %s bytes on the "
        "wire</span></h2><p>%s · show %s</p><h3>Headers</h3><div class=kv>%s</div>%s</section>"
        "</main>" % (
            esc(r["method"]), esc(r["path"]),
            esc(time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(r["received"]))),
            r["status"], esc(fmt_int(r["body_bytes"])), esc(r["summary"]), toggle,
            "".join("<div>%s</div><div><code>%s</code></div>" % (esc(k), esc(v))
                    for k, v in sorted(headers.items()) if isinstance(headers, dict)),
            "".join(parts) or "<div class=empty>no body</div>"))
    return page("%s %s" % (r["method"], r["path"]), body, 0, False)
