#include "errors/normalize.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "errors/source_excerpt.h"

namespace ombrexa {
namespace {

constexpr std::string_view kUnknownSource = "Unknown";
constexpr std::string_view kEvalMarker = "eval()'d code:1";
constexpr std::string_view kStackTraceMarker = "Stack trace:";
constexpr std::string_view kFrameSeparator = ": ";
constexpr std::string_view kInsertedFunction = "...";
constexpr std::string_view kFingerprintPrefix = "1_";
constexpr std::string_view kMemoryFingerprintInput = "php:memory";
constexpr std::string_view kTimeoutFingerprintInput = "php:timeout";
constexpr std::string_view kMemoryMarker = "Allowed memory size";
constexpr std::string_view kTimeoutMarkers[] = {"exceeded the timeout", "Maximum execution time"};

// All patterns use Latin-1 so that each byte is one character: they contain only
// ASCII, so on valid UTF-8 they match exactly as a UTF-8 reading would, and
// invalid UTF-8 in client text cannot keep them from matching.
const RE2& compile(const char* pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return *new RE2(pattern, opts);
}

// A source inside eval'd code: "<file>(<line>) : eval()'d code:1".
const RE2& evalSourcePattern() {
  static const RE2& re = compile(R"re((.+)\((\d+)\))re");
  return re;
}

// One frame of a stack-trace text inside a message ("#0 ..." up to the next "#").
const RE2& framePattern() {
  static const RE2& re = compile(R"re((#[\d]+[^#]+))re");
  return re;
}

// A frame's location: a file name and a line number in parentheses, nothing else.
const RE2& frameLocationPattern() {
  static const RE2& re = compile(R"re((^([^\(]+)\(([0-9]+)\)$))re");
  return re;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  parts.push_back(s.substr(pos));
  return parts;
}

// Text up to (not including) the first "(", or all of it.
std::string_view beforeParen(std::string_view s) { return s.substr(0, s.find('(')); }

// A decimal line number; 0 when it does not fit.
int64_t parseLine(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

// One frame from a line of stack-trace text, or false when the line is not one.
bool parseFrame(std::string_view piece, bool getCode, bool removeArguments, size_t& budget,
                const FileReader& reader, ErrorTraceLine& f) {
  piece = trimSpace(piece);
  if (piece.empty() || contains(piece, "{main}") || piece.front() != '#') return false;
  size_t blank = piece.find(' ');
  if (blank == std::string_view::npos) return false;
  std::vector<std::string_view> parts = split(piece.substr(blank), kFrameSeparator);
  if (parts.size() != 2 && parts.size() != 3) return false;

  std::string_view function = parts.back();
  if (removeArguments) function = beforeParen(function);
  f.Function.assign(function);

  std::string_view location = trimSpace(parts.front());
  std::string whole, file, line;
  if (RE2::PartialMatch(location, frameLocationPattern(), &whole, &file, &line)) {
    f.File.assign(trimSpace(file));
    f.Line = parseLine(line);
    if (getCode) {
      f.Code = getErrorTraceCode(f.File, f.Line, kErrorCodeContextLines, budget, reader);
    }
  }
  return true;
}

void parseTraceWithBudget(ErrorData& d, bool getCode, bool removeArguments, size_t& budget,
                          const FileReader& reader) {
  std::vector<ErrorTraceLine> frames;
  for (std::string_view piece : split(d.stringTrace, "\n")) {
    ErrorTraceLine f;
    if (parseFrame(piece, getCode, removeArguments, budget, reader, f)) {
      frames.push_back(std::move(f));
    }
  }
  if (frames.empty()) {
    d.Trace.reset();
  } else {
    d.Trace = std::move(frames);
  }
  d.stringTrace.clear();
}

}  // namespace

std::string fingerprintOf(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    // MD5 unavailable (a FIPS-only build): no fingerprint, the error groups by source.
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kFingerprintPrefix);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

void parseTrace(ErrorData& d, bool getCode, bool removeArguments) {
  size_t budget = kMaxErrorSourceScanBytes;
  parseTraceWithBudget(d, getCode, removeArguments, budget, FileReader{});
}

void computeFingerprint(ErrorData& d) {
  if (!d.Fingerprint.empty() || !d.Trace || d.Trace->empty()) return;
  std::string input;
  if (contains(d.Message, kMemoryMarker)) {
    input = kMemoryFingerprintInput;
  } else if (contains(d.Message, kTimeoutMarkers[0]) || contains(d.Message, kTimeoutMarkers[1])) {
    input = kTimeoutFingerprintInput;
  } else {
    if (d.Type.is_string()) input.append(d.Type.get_string());
    for (const ErrorTraceLine& f : *d.Trace) input.append(beforeParen(f.Function));
    if (input.empty()) return;
  }
  d.Fingerprint = fingerprintOf(input);
}

void processError(Error& e, bool errorsCodeEnabled) {
  ErrorData& d = e.Error;
  // All excerpts of this error together scan at most this many bytes.
  size_t budget = kMaxErrorSourceScanBytes;

  if (d.Source.empty()) {
    d.Source = d.File.empty() ? std::string(kUnknownSource) : d.File + ":" + std::to_string(d.Line);
  }

  if (contains(d.Source, kEvalMarker)) {
    std::string file, line;
    if (RE2::PartialMatch(d.Source, evalSourcePattern(), &file, &line))
      d.Source = file + ":" + line;
  }

  if (!d.stringTrace.empty()) {
    parseTraceWithBudget(d, errorsCodeEnabled, false, budget, e.reader);
  } else if (size_t p = d.Message.find(kStackTraceMarker); p != std::string::npos) {
    re2::StringPiece rest(d.Message);
    rest.remove_prefix(p + kStackTraceMarker.size());
    std::string frames;
    re2::StringPiece frame;
    while (RE2::FindAndConsume(&rest, framePattern(), &frame)) {
      if (!frames.empty()) frames.push_back('\n');
      frames.append(frame.data(), frame.size());
    }
    // The byte before the marker (normally a line feed) goes with it.
    d.Message.resize(p == 0 ? 0 : p - 1);
    if (!frames.empty()) {
      d.stringTrace = std::move(frames);
      parseTraceWithBudget(d, errorsCodeEnabled, true, budget, e.reader);
    }
  }

  if (d.Trace && !d.Trace->empty() && !d.File.empty()) {
    const ErrorTraceLine& top = d.Trace->front();
    if (!(contains(top.File, d.File) && top.Line == d.Line)) {
      ErrorTraceLine own;
      own.Function = kInsertedFunction;
      own.File = d.File;
      own.Line = d.Line;
      // The error's own location always gets its excerpt.
      own.Code = getErrorTraceCode(d.File, d.Line, kErrorCodeContextLines, budget, e.reader);
      d.Trace->insert(d.Trace->begin(), std::move(own));
    }
  }

  computeFingerprint(d);
}

}  // namespace ombrexa
