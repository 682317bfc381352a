#include "traces/prepare_trace.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "sql/parser.h"
#include "traces/go_format.h"

namespace ombrexa {

namespace url_detail {
namespace {

// True when the authority ends where `u` says it does: the next byte of `url`
// is "/", "?", "#" or the end.
bool authorityEndsWell(std::string_view url, const boost::urls::url_view& u) {
  const std::string_view hostAndPort = u.encoded_host_and_port();
  const size_t end = static_cast<size_t>(hostAndPort.data() - url.data()) + hostAndPort.size();
  return end >= url.size() || url[end] == '/' || url[end] == '?' || url[end] == '#';
}

// Bytes the quick split accepts anywhere after the scheme: unreserved ones and
// the delimiters of the plain form. Percent signs (decoding), "@" (user),
// "[" (IPv6), "#" (fragment) and everything else leave the URL to the parser.
constexpr std::array<bool, 256> makePlainUrlBytes() {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
  for (int c = '0'; c <= '9'; ++c) ok[c] = true;
  for (char c : std::string_view("-._~/?=&:,;")) ok[static_cast<uint8_t>(c)] = true;
  return ok;
}
constexpr std::array<bool, 256> kPlainUrlByte = makePlainUrlBytes();

bool isHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// The everyday form scheme://host[:port][/path][?query] with plain bytes only,
// split without the general parser (which costs several times more). The
// parser gives the same parts for every URL this accepts; a host beginning
// with a dotted quad is a registered name here too.
bool splitPlainUrl(std::string_view url, SplitUrl& out) {
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || url.substr(colon, 3) != "://") return false;
  if (!(url[0] >= 'a' && url[0] <= 'z') && !(url[0] >= 'A' && url[0] <= 'Z')) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!isHostByte(c) && c != '+') return false;  // letters, digits, "+", "-", "."
    if (c == '_' || c == '~') return false;
  }
  for (size_t i = colon + 3; i < url.size(); ++i) {
    if (!kPlainUrlByte[static_cast<uint8_t>(url[i])]) return false;
  }
  const size_t hostStart = colon + 3;
  size_t hostEnd = hostStart;
  while (hostEnd < url.size() && url[hostEnd] != '/' && url[hostEnd] != '?') ++hostEnd;
  const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  const size_t portColon = authority.find(':');
  const std::string_view name = authority.substr(0, portColon);
  if (name.empty()) return false;
  for (char c : name) {
    if (!isHostByte(c)) return false;
  }
  if (portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  const size_t question = url.find('?', hostEnd);
  out.host.assign(authority);
  out.path.assign(url.substr(hostEnd, std::min(question, url.size()) - hostEnd));
  if (question == std::string_view::npos) {
    out.query.clear();
  } else {
    out.query.assign(url.substr(question + 1));
  }
  return true;
}

// Boost.URL 1.81 reads a host that begins with a dotted quad
// ("10.9.9.9.evil.com", "10.0.0.1a") as that IPv4 address and pushes the rest
// of the name into the path. A host is an IPv4 address only when the authority
// ends right after it (and its port); otherwise it is a registered name, which
// is parsed again with a letter put before it and the letter taken off after.
std::string splitUrlWithParser(std::string_view url, SplitUrl& out) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return parsed.error().message();
  boost::urls::url_view u = *parsed;
  std::string renamed;  // `url` with the letter before the host; `u` may view it
  bool prefixed = false;
  if (u.has_authority() && u.host_type() == boost::urls::host_type::ipv4 &&
      !authorityEndsWell(url, u)) {
    const size_t hostStart = static_cast<size_t>(u.encoded_host().data() - url.data());
    renamed.assign(url);
    renamed.insert(hostStart, 1, 'x');
    auto again = boost::urls::parse_uri_reference(renamed);
    if (!again) return again.error().message();
    u = *again;
    if (u.host_type() != boost::urls::host_type::name || !authorityEndsWell(renamed, u)) {
      return "invalid host";
    }
    prefixed = true;
  }
  std::string_view host = u.encoded_host_and_port();
  if (prefixed) host.remove_prefix(1);
  out.host.assign(host);
  out.path = u.path();
  out.query.assign(u.encoded_query());
  return std::string();
}

std::string splitUrl(std::string_view url, SplitUrl& out) {
  if (splitPlainUrl(url, out)) return std::string();
  return splitUrlWithParser(url, out);
}

}  // namespace url_detail

namespace {

constexpr const char* kFoldMark = "n+1";
constexpr const char* kSqlTypeOther = "OTHER";

// The last summarised span of one name: where it sits in the new list, and its
// summary (SQL: the anonymised text; HTTP: title followed by path).
struct PreviousSpan {
  size_t Index = 0;
  std::string Summary;
};
using PreviousSpans = std::map<std::string, PreviousSpan>;

// A count or limit from the backend that is expected to be zero or positive; a
// negative one is treated as 0.
size_t nonNegative(int64_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

bool hasTimes(const Span& span) {
  return span.Starts && !span.Starts->empty() && span.Stops && !span.Stops->empty();
}

// The span's start and stop lists have the same length (absent counts as empty).
bool timesPairUp(const Span& span) {
  return (span.Starts ? span.Starts->size() : 0) == (span.Stops ? span.Stops->size() : 0);
}

// Works through the spans of one trace; lives for one prepareTrace call.
class SpanRewriter {
 public:
  SpanRewriter(const Profile& profile, const ApplicationConfig& config)
      : profile_(profile), config_(config), maxStacks_(nonNegative(config.MaxNumStacktraces)) {
    spans_.reserve(profile.Spans ? profile.Spans->size() : 0);
  }

  void add(Span span) {
    if (span.Stack && !span.Stack->empty()) {
      stacktraces_++;
      if (stacktraces_ > maxStacks_) span.Stack.reset();  // only the first few keep theirs
    }
    if (span.Name == kSqlSpanName || span.Name == kDoctrineSpanName) {
      if (handleSql(span)) return;
    } else if (span.Name == kHttpSpanName) {
      if (handleHttp(span)) return;
    }
    spans_.push_back(std::move(span));
  }

  std::vector<Span> take() { return std::move(spans_); }
  size_t size() const { return spans_.size(); }
  size_t maxSqlLength() const { return maxSqlLength_; }
  size_t maxSummaryLength() const { return maxSummaryLength_; }
  size_t stacktraces() const { return stacktraces_; }

 private:
  // Each handler returns true when it folded the span into an earlier one.
  bool handleSql(Span& span) {
    if (!span.Annotations) return false;
    const auto sqlIt = span.Annotations->find("sql");
    if (sqlIt == span.Annotations->end()) return false;
    // Taken out of the map: every road below replaces or removes "sql".
    const std::string sql = std::move(sqlIt->second);
    maxSqlLength_ = std::max(maxSqlLength_, sql.size());

    sql::Parser parser(sql);
    parser.StopOnTable = config_.NoSpanSqlHttp;
    parser.AvoidSkips = false;
    if (profile_.WallTime > 0 && hasTimes(span)) {
      // Go-like wrapping subtraction: client times may be anything.
      const int64_t duration = static_cast<int64_t>(static_cast<uint64_t>(span.Stops->front()) -
                                                    static_cast<uint64_t>(span.Starts->front()));
      const int64_t millis = duration / 1000;
      const double share =
          static_cast<double>(millis) / static_cast<double>(profile_.WallTime) * 100.0;
      const bool devDebug = conf.Debug && conf.DevMode;
      if (devDebug) logf("SQL (%s): %s", formatFloat(share).c_str(), sql.c_str());
      if (share > kHighLatencySharePercent) {
        if (devDebug) logLine("High Latency SQL detected");
        parser.AvoidSkips = true;  // slow statements keep their full text
      }
    }

    sql::ParseResult result = parser.Parse();
    StringMap& annotations = *span.Annotations;
    if (!result.ok() || !result.statement) {
      annotations["title"] = "unknown";
      annotations.erase("sql");
      // The raw statement may hold secrets: it is logged only in development mode.
      if (conf.Debug && conf.DevMode) {
        logf("SQL parsing error: '%s' with %s near: %s", sql.c_str(),
             result.error.message().c_str(), result.partial.c_str());
      }
      return false;  // kept, outside the folding
    }
    const sql::Statement& stmt = *result.statement;
    const std::string& summary = stmt.Anonymized;
    if (conf.Debug && conf.DevMode) logf("SQL[%s]: %s", stmt.Type.c_str(), summary.c_str());

    std::string title = stmt.Type + " ";
    for (size_t i = 0; i < stmt.Tables.size(); i++) {
      if (i > 0) title += ", ";
      title += stmt.Tables[i];
    }
    annotations["title"] = std::move(title);
    if (config_.NoSpanSqlHttp) {
      annotations.erase("sql");
    } else {
      annotations["sql"] = summary;
    }
    maxSummaryLength_ = std::max(maxSummaryLength_, summary.size());
    return fold(span, summary, stmt.Type != kSqlTypeOther);
  }

  bool handleHttp(Span& span) {
    if (!span.Annotations) return false;
    StringMap& annotations = *span.Annotations;
    const auto urlIt = annotations.find("url");
    if (urlIt == annotations.end()) return false;
    const std::string url = std::move(urlIt->second);
    annotations.erase(urlIt);

    url_detail::SplitUrl parts;
    if (const std::string error = url_detail::splitUrl(url, parts); !error.empty()) {
      // URLs may carry tokens in their query: logged only in development mode.
      if (conf.Debug && conf.DevMode) {
        logf("HTTP parsing error for URL '%s': %s", url.c_str(), error.c_str());
      }
      return false;  // kept without a title, outside the folding
    }
    const std::string& host = parts.host;
    const std::string& path = parts.path;

    const auto method = annotations.find("method");
    std::string title;
    if (method != annotations.end()) {
      title.reserve(method->second.size() + 1 + host.size());
      title.append(method->second).append(" ").append(host);
      title.assign(trimSpace(title));
    } else {
      title = host;
    }

    bool keepPath = false;
    bool keepQuery = false;
    const ServiceType* service = nullptr;
    if (config_.Services) {
      const auto it = config_.Services->find(host);
      if (it != config_.Services->end()) service = &it->second;
    }
    if (service != nullptr && !config_.NoSpanSqlHttp) {
      keepPath = (*service & kServiceKeepPath) != 0;
      keepQuery = (*service & kServiceKeepQuery) != 0;
    } else if (isInternalHost(host)) {
      keepPath = keepQuery = true;
    }
    std::string summary;
    summary.reserve(title.size() + (keepPath ? path.size() : 0));
    summary.append(title);
    if (keepPath) summary.append(path);
    annotations["path"] = keepPath ? std::move(parts.path) : std::string();
    if (keepQuery) annotations["query"] = std::move(parts.query);
    annotations["title"] = std::move(title);
    return fold(span, summary, true);
  }

  // Folds `span` into the remembered span of its name when that one has the same
  // summary, or remembers `span` as the one later repeats fold into.
  bool fold(Span& span, const std::string& summary, bool foldable) {
    const auto prev = previous_.find(span.Name);
    // A span at position 0 never takes folds. Nor does one whose start and stop
    // lists differ in length: appending to it would pair a repeat's stop with
    // another occurrence's start. One without any times takes them (both empty).
    const bool counts = foldable && prev != previous_.end() && prev->second.Summary == summary &&
                        prev->second.Index > 0 && timesPairUp(spans_[prev->second.Index]);
    if (counts && hasTimes(span)) {
      Span& target = spans_[prev->second.Index];
      if (!target.Starts) target.Starts.emplace();
      if (!target.Stops) target.Stops.emplace();
      target.Starts->push_back(span.Starts->front());
      target.Stops->push_back(span.Stops->front());
      if (!target.Annotations) target.Annotations.emplace();
      (*target.Annotations)[kFoldMark] = "1";
      const bool targetHasStack = target.Stack && !target.Stack->empty();
      if (!targetHasStack && span.Stack && !span.Stack->empty())
        target.Stack = std::move(span.Stack);
      return true;
    }
    previous_[span.Name] = PreviousSpan{spans_.size(), summary};
    return false;
  }

  const Profile& profile_;
  const ApplicationConfig& config_;
  const size_t maxStacks_;
  std::vector<Span> spans_;
  PreviousSpans previous_;
  size_t stacktraces_ = 0;
  size_t maxSqlLength_ = 0;
  size_t maxSummaryLength_ = 0;
};

}  // namespace

bool isInternalHost(std::string_view host) {
  for (std::string_view prefix : {"127.", "192.168.", "10."}) {
    if (host.starts_with(prefix)) return true;
  }
  for (std::string_view suffix : {".local", ".consul"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

void prepareTrace(Profile& profile, const ApplicationConfig& config) {
  const size_t received = profile.Spans ? profile.Spans->size() : 0;
  SpanRewriter rewriter(profile, config);
  if (profile.Spans) {
    for (Span& span : *profile.Spans) rewriter.add(std::move(span));
  }
  if (conf.Debug) {
    logf("Folded Spans %zu => %zu, max sql length %zu, summary %zu, %zu stacktraces", received,
         rewriter.size(), rewriter.maxSqlLength(), rewriter.maxSummaryLength(),
         rewriter.stacktraces());
  }
  std::vector<Span> spans = rewriter.take();
  const size_t maxSpans = nonNegative(config.NumMaxSpans);
  if (spans.size() > maxSpans) {
    Span& first = spans.front();
    if (!first.Annotations) first.Annotations.emplace();
    (*first.Annotations)["trunc_spans"] = std::to_string(spans.size() - maxSpans);
    spans.resize(maxSpans);
  }
  // An absent span list stays absent: the JSON form keeps writing null for it.
  if (profile.Spans || !spans.empty()) profile.Spans = std::move(spans);
}

}  // namespace ombrexa
