// Rewriting of a trace's spans before it leaves the daemon: SQL spans get a title
// and an anonymised statement, HTTP spans a method-and-host title, direct repeats
// are folded into one span marked "n+1", stacks and the span list are limited.
// Runs on the monitor loop's thread on a trace no other thread holds; no locks.
#pragma once

#include <string>
#include <string_view>

#include "core/app_config.h"
#include "core/records.h"

namespace ombrexa {

// Span names whose "sql" annotation is parsed as an SQL statement.
inline constexpr std::string_view kSqlSpanName = "sql";
inline constexpr std::string_view kDoctrineSpanName = "doctrine.query";
// Span name whose "url" annotation is parsed as an outgoing HTTP call.
inline constexpr std::string_view kHttpSpanName = "http";

// A statement taking more than this share (percent) of the request's wall time is
// parsed without abridging, so slow queries reach the backend in full.
inline constexpr double kHighLatencySharePercent = 20.0;

// Rewrites `profile.Spans` in place as `config` asks (SQL and HTTP summaries,
// folding of direct repeats, stack limit, span limit with "trunc_spans").
// Never fails: unparsable SQL gets the title "unknown", an unparsable URL no title.
void prepareTrace(Profile& profile, const ApplicationConfig& config);

// Whether `host` (as written in the URL, port included) looks internal: begins
// with "127.", "192.168." or "10.", or ends with ".local" or ".consul".
bool isInternalHost(std::string_view host);

namespace url_detail {

// What HTTP handling takes from a URL.
struct SplitUrl {
  std::string host;   // as written, with the port if any
  std::string path;   // percent-decoded
  std::string query;  // raw, without the question mark
};

// Splits `url` into its parts; returns the error text, empty on success.
// Plain URLs take the quick road below, all others the general parser.
std::string splitUrl(std::string_view url, SplitUrl& out);
// The quick road: only scheme://host[:port][/path][?query] of plain bytes
// (false, nothing touched, for anything else). Exposed for tests, which check
// that it agrees with the parser.
bool splitPlainUrl(std::string_view url, SplitUrl& out);
// The general parser's road.
std::string splitUrlWithParser(std::string_view url, SplitUrl& out);

}  // namespace url_detail
}  // namespace ombrexa
