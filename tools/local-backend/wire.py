"""Decoding of the bodies the daemon sends to its backend.

Every function here takes untrusted bytes and either returns plain Python
values or raises WireError with a message fit for a log line. Nothing here
touches the network or the database, so the decoders can be tested on bodies
captured from the daemon.

The daemon packs its bodies in three ways:
  - multipart/form-data with a "metadata" field holding plain JSON and one more
    field per application holding base64 (standard alphabet, padded) of a gzip
    member of JSON ("/api/performance/multipart", "/api/profile/create/multipart");
  - a whole body of base64 of gzip of JSON ("/api/profile/create", with the
    "Content-Transfer-Encoding: base64" and "Content-Type: application/json+gzip"
    headers);
  - plain JSON ("/api/crash").
"""

import base64
import binascii
import hashlib
import json
import re
import zlib

# A gzip member inflating past this is a compression bomb, not a report: the
# daemon's largest body (a batch of 25 traces of 1510 spans) inflates to a few
# MiB, so 64 MiB leaves ample room while keeping memory bounded.
MAX_INFLATED_BYTES = 64 << 20
# A multipart body carries one field per application plus "metadata"; far more
# fields than any host runs applications means a hostile body.
MAX_MULTIPART_FIELDS = 4096
# Header block of one multipart field; the daemon writes one short line.
MAX_PART_HEADER_BYTES = 8192
# JSON nesting beyond this is refused before Python's recursive decoder sees it:
# the daemon's deepest body (trace -> spans -> span -> stack -> frame) is far
# shallower.
MAX_JSON_DEPTH = 64


class WireError(Exception):
    """A body that does not follow the daemon's wire format."""


def _check_depth(text):
    depth = 0
    deepest = 0
    in_string = False
    escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            if depth > deepest:
                deepest = depth
                if deepest > MAX_JSON_DEPTH:
                    raise WireError("JSON nested deeper than %d levels" % MAX_JSON_DEPTH)
        elif ch in "]}":
            depth -= 1


def parse_json(data, what):
    """Decodes UTF-8 JSON bytes (or text); WireError names `what` on failure."""
    if isinstance(data, (bytes, bytearray)):
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError as e:
            raise WireError("%s is not UTF-8: %s" % (what, e)) from None
    else:
        text = data
    _check_depth(text)
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as e:
        raise WireError("%s is not JSON: %s" % (what, e)) from None


def inflate_base64_gzip(data, what):
    """base64 (standard alphabet) of one gzip member -> the inflated bytes."""
    try:
        raw = base64.b64decode(bytes(data).strip(), validate=True)
    except (binascii.Error, ValueError) as e:
        raise WireError("%s is not base64: %s" % (what, e)) from None
    # wbits 16 + 15: expect a gzip wrapper.
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        out = d.decompress(raw, MAX_INFLATED_BYTES + 1)
    except zlib.error as e:
        raise WireError("%s is not gzip: %s" % (what, e)) from None
    if len(out) > MAX_INFLATED_BYTES or d.unconsumed_tail:
        raise WireError("%s inflates past %d bytes" % (what, MAX_INFLATED_BYTES))
    if not d.eof:
        raise WireError("%s is a truncated gzip member" % what)
    return out


def multipart_boundary(content_type):
    """The boundary of a "multipart/form-data; boundary=..." header value."""
    if not content_type:
        raise WireError("no Content-Type")
    kind, _, params = content_type.partition(";")
    if kind.strip().lower() != "multipart/form-data":
        raise WireError("Content-Type is %r, not multipart/form-data" % kind.strip())
    for p in params.split(";"):
        name, _, value = p.strip().partition("=")
        if name.strip().lower() == "boundary":
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            if not (1 <= len(value) <= 70):
                raise WireError("multipart boundary of %d characters" % len(value))
            return value
    raise WireError("multipart Content-Type without boundary")


_NAME_RE = re.compile(r'name="((?:[^"\\]|\\.)*)"', re.S)


def _field_name(header_block):
    for line in header_block.split(b"\r\n"):
        key, _, value = line.partition(b":")
        if key.strip().lower() != b"content-disposition":
            continue
        text = value.decode("utf-8", "replace")
        m = _NAME_RE.search(text)
        if not m:
            break
        # The daemon escapes quotes and backslashes in names with a backslash.
        return re.sub(r"\\(.)", r"\1", m.group(1), flags=re.S)
    raise WireError("multipart field without a form-data name")


def split_multipart(body, boundary):
    """[(field name, raw bytes)] in the order of the body."""
    delim = b"--" + boundary.encode("ascii", "replace")
    if not body.startswith(delim):
        raise WireError("multipart body does not start with its boundary")
    fields = []
    pos = len(delim)
    while True:
        if body.startswith(b"--", pos):
            return fields  # closing boundary; anything after it is epilogue
        if not body.startswith(b"\r\n", pos):
            raise WireError("malformed multipart boundary line")
        pos += 2
        head_end = body.find(b"\r\n\r\n", pos, pos + MAX_PART_HEADER_BYTES)
        if head_end < 0:
            raise WireError("multipart field header missing or too long")
        name = _field_name(body[pos:head_end])
        start = head_end + 4
        end = body.find(b"\r\n" + delim, start)
        if end < 0:
            raise WireError("multipart body without closing boundary")
        fields.append((name, body[start:end]))
        if len(fields) > MAX_MULTIPART_FIELDS:
            raise WireError("more than %d multipart fields" % MAX_MULTIPART_FIELDS)
        pos = end + 2 + len(delim)


def hash_api_key(key):
    """The daemon's "sha256" key form: URL-safe base64 of SHA-256, padded."""
    return base64.urlsafe_b64encode(hashlib.sha256(key.encode("utf-8")).digest()).decode()


def anonymize_api_key(key):
    """Asterisks for all but the last six characters, as the daemon logs keys."""
    return key if len(key) <= 6 else "*" * (len(key) - 6) + key[-6:]


# ---- decoded shapes -------------------------------------------------------


def _obj(v, what):
    if not isinstance(v, dict):
        raise WireError("%s is not a JSON object" % what)
    return v


def _int(v, default=0):
    # bool is an int in Python; the daemon never writes one where a number goes.
    if isinstance(v, bool):
        return default
    if isinstance(v, int):
        return v
    if isinstance(v, float) and v == v and abs(v) < 2**63:
        return int(v)
    return default


def _str(v):
    return v if isinstance(v, str) else ""


def decode_hdr(h):
    """An exported histogram {"ltv","htv","sf","v"} -> (sf, {index: count})
    or None. "v" is run-length: a positive entry is the count at the current
    index, a negative entry -k skips k empty indexes."""
    if not isinstance(h, dict):
        return None
    sf = _int(h.get("sf"))
    runs = h.get("v") or []
    if not isinstance(runs, list) or sf not in (1, 2, 3):
        return None
    counts = {}
    idx = 0
    for r in runs[:100000]:
        r = _int(r)
        if r < 0:
            idx += -r
        elif r > 0:
            counts[idx] = counts.get(idx, 0) + r
            idx += 1
    return sf, counts


def hdr_value_range(index, sf):
    """The [low, high] wall times (ms) that counts-array slot `index` stands for
    in the daemon's histograms (lowest trackable value 1)."""
    sub = 1
    while sub < 2 * 10**sf:
        sub *= 2
    half = sub // 2
    if index < sub:
        return index, index
    bucket = (index - sub) // half + 1
    offset = (index - sub) % half + half
    low = offset << bucket
    return low, low + (1 << bucket) - 1


def hdr_quantile(counts, sf, q):
    """Top of the range holding quantile q percent, by the daemon's rule."""
    total = sum(counts.values())
    if total == 0:
        return 0
    target = int(min(q, 100.0) / 100.0 * total + 0.5)
    running = 0
    for idx in sorted(counts):
        running += counts[idx]
        if running >= target:
            return hdr_value_range(idx, sf)[1]
    return hdr_value_range(max(counts), sf)[1]


def decode_report(fields):
    """Fields of a "/api/performance/multipart" body -> dict with the report's
    metadata and per-application aggregates ({"meta", "apps": {key: agg},
    "decoded": [(field, text)]})."""
    meta = None
    apps = {}
    decoded = []
    for name, raw in fields:
        if name == "metadata":
            text = raw.decode("utf-8", "replace")
            meta = _obj(parse_json(raw, "report metadata"), "report metadata")
            decoded.append((name, "json", text))
            continue
        inflated = inflate_base64_gzip(raw, "field %r" % name)
        value = _obj(parse_json(inflated, "field %r" % name), "field %r" % name)
        if list(value.keys()) != [name]:
            raise WireError("field %r does not hold exactly its own key" % name)
        apps[name] = _obj(value[name], "aggregates of field %r" % name)
        decoded.append((name, "base64+gzip", inflated.decode("utf-8", "replace")))
    if meta is None:
        raise WireError("report without metadata field")
    return {"meta": meta, "apps": apps, "decoded": decoded}


def decode_trace_batch(fields):
    """Fields of a "/api/profile/create/multipart" body -> {"meta", "traces":
    {key: [profile]}, "decoded"}."""
    meta = None
    traces = {}
    decoded = []
    for name, raw in fields:
        if name == "metadata":
            meta = _obj(parse_json(raw, "batch metadata"), "batch metadata")
            decoded.append((name, "json", raw.decode("utf-8", "replace")))
            continue
        inflated = inflate_base64_gzip(raw, "field %r" % name)
        value = parse_json(inflated, "field %r" % name)
        if not isinstance(value, list):
            raise WireError("field %r is not a JSON array of traces" % name)
        traces[name] = [_obj(p, "trace in field %r" % name) for p in value]
        decoded.append((name, "base64+gzip", inflated.decode("utf-8", "replace")))
    if meta is None:
        raise WireError("trace batch without metadata field")
    return {"meta": meta, "traces": traces, "decoded": decoded}


def decode_single_trace(body, headers):
    """A "/api/profile/create" body and its headers -> (profile, decoded text)."""
    te = (headers.get("Content-Transfer-Encoding") or "").strip().lower()
    ct = (headers.get("Content-Type") or "").strip().lower()
    if te != "base64" or ct != "application/json+gzip":
        raise WireError(
            "single trace with Content-Type %r and Content-Transfer-Encoding %r" % (ct, te))
    inflated = inflate_base64_gzip(body, "trace body")
    profile = _obj(parse_json(inflated, "trace body"), "trace body")
    return profile, inflated.decode("utf-8", "replace")


def decode_crash(body):
    """A "/api/crash" body -> (crash object, text)."""
    crash = _obj(parse_json(body, "crash report"), "crash report")
    return crash, body.decode("utf-8", "replace")


def spans_of(profile):
    spans = profile.get("spans")
    return [s for s in spans if isinstance(s, dict)] if isinstance(spans, list) else []


def error_groups_of(agg):
    errs = agg.get("errors")
    return errs if isinstance(errs, dict) else {}
