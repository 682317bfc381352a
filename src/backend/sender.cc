#include "backend/sender.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "backend/config_response.h"
#include "core/json_bind.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/self_metrics.h"

namespace ombrexa {
namespace {

// A request that cannot even connect within this time is given up, so that a
// black-holed backend never holds a submission task (or start-up) for ever. The
// phase covers TCP, the proxy tunnel and the TLS handshake.
constexpr long kConnectTimeoutSeconds = 30;
// A request that moves less than kLowSpeedLimitBytesPerSecond for
// kLowSpeedTimeSeconds is aborted: a stalled backend must not keep a submission
// task (and its report in memory) alive for ever. Two minutes leave the backend
// ample time to digest a large report before it answers.
constexpr long kLowSpeedLimitBytesPerSecond = 1;
constexpr long kLowSpeedTimeSeconds = 120;
// Idle connections kept for reuse: one per request in flight at the same time,
// and more than a handful of concurrent submissions never happen in practice.
constexpr size_t kMaxIdleHandles = 8;
// The backend's answers are small JSON documents; a larger one is a faulty or
// hostile peer and is cut off before it exhausts the daemon's memory.
constexpr size_t kMaxAnswerBytes = 16 << 20;
// Redirects followed per request, as many as a default Go-style client allows.
constexpr long kMaxRedirects = 10;
// Bytes of a dry-run body shown in debug mode.
constexpr size_t kDryRunLogBytes = 1000;
// Random bytes behind a multipart boundary (60 hex digits).
constexpr size_t kBoundaryRandomBytes = 30;

// Where Linux distributions keep the system's PEM bundle of trusted roots.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};

std::once_flag curlInitOnce;

void initCurl() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Every certificate of `pem` that parses, written back as PEM; other blocks
// (keys, garbage, broken certificates) are skipped, as a PEM root pool does.
std::string usableCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    end += kEnd.size();
    BIO* in = BIO_new_mem_buf(pem.data() + pos, static_cast<int>(end - pos));
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (cert) {
      BIO* outBio = BIO_new(BIO_s_mem());
      if (outBio && PEM_write_bio_X509(outBio, cert) == 1) {
        char* data = nullptr;
        long len = BIO_get_mem_data(outBio, &data);
        if (len > 0) out.append(data, static_cast<size_t>(len));
      }
      BIO_free(outBio);
      X509_free(cert);
    }
    BIO_free(in);
    pos = end;
  }
  return out;
}

Result<std::string> readSystemBundle() {
  std::string tried;
  for (const char* path : kSystemBundles) {
    Result<std::string> data = readWholeFile(path);
    if (data.ok()) return data;
    if (!tried.empty()) tried += "; ";
    tried += data.message();
  }
  return Status::Error("no system root bundle found: " + tried);
}

// The proxy URL as given, with the password of its user information left out.
std::string redactProxyPassword(const std::string& text) {
  size_t authStart = text.find("://");
  authStart = authStart == std::string::npos ? 0 : authStart + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = text.size();
  size_t at = text.rfind('@', authEnd - 1);
  if (authEnd == authStart || at == std::string::npos || at < authStart) return text;
  size_t colon = text.find(':', authStart);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon) + text.substr(at);
}

// Go's HTTP/2 status text is the code and the standard reason phrase.
const char* reasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Header names are tokens; values hold no control characters but tab. A value
// with CR or LF would otherwise inject headers of its own into the request.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Text of a request given up at the stop deadline (or by its caller).
constexpr const char* kAbandoned = "abandoned at the stop deadline";
// Steady-clock nanoseconds of "no deadline".
constexpr int64_t kNoDeadline = INT64_MAX;

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What one request brought back.
struct Answer {
  bool abandoned = false;  // given up at the stop deadline or by the caller
  bool answered = false;   // an HTTP status arrived
  long code = 0;
  std::string statusText;  // "500 Internal Server Error"
  std::string contentType;
  std::string cfRay;
  std::string body;
  Status failure;  // transport failure (not answered) or body read failure
};

// Filled by libcurl's callbacks during one transfer.
struct Transfer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  bool tooLarge = false;

  const std::string* header(std::string_view lowerName) const {
    for (const auto& h : headers) {
      if (h.first == lowerName) return &h.second;  // first value, like Header.Get
    }
    return nullptr;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view trimmed = trimSpace(line);
  if (trimmed.substr(0, 5) == "HTTP/") {
    // A new response (after a proxy's CONNECT answer, a 100 or a redirect).
    t->statusLine.assign(trimmed);
    t->headers.clear();
  } else if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(toLower(trimSpace(trimmed.substr(0, colon))),
                            std::string(trimSpace(trimmed.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

std::string statusTextOf(const std::string& statusLine, long code) {
  size_t sp = statusLine.find(' ');
  std::string_view proto = std::string_view(statusLine).substr(0, sp);
  if (sp == std::string::npos || proto.substr(0, 7) != "HTTP/1.") {
    std::string text = std::to_string(code);
    const char* reason = reasonPhrase(code);
    if (*reason != '\0') text += std::string(" ") + reason;
    return text;
  }
  std::string_view rest = std::string_view(statusLine).substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

std::mutex senderMu;
std::unique_ptr<Sender> senderHolder;  // guarded by senderMu
std::atomic<Sender*> senderPtr{nullptr};

}  // namespace

struct Sender::Impl {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu; handles keep their connections alive

  bool insecure = false;   // no peer or host-name verification
  bool useBundle = false;  // serverCertFile given: trust exactly `bundle`
  std::string bundle;      // system roots plus the file's certificates, PEM
  std::string proxyUrl;    // as libcurl should use it; "" = direct connections
  bool proxyAuth = false;
  std::string proxyUser;
  std::string proxyPassword;

  // The stop deadline (steady-clock ns); kNoDeadline until the stop sets it.
  std::atomic<int64_t> deadlineNanos{kNoDeadline};

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  bool pastDeadline() const {
    return steadyNanos(std::chrono::steady_clock::now()) >= deadlineNanos.load();
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // Performs one request on a pooled handle. `body` is nullptr for a GET;
  // `userAgent` nullptr sends none. Header names and values must be valid.
  // `giveUp` (may be null) abandons the request when it returns true.
  Answer perform(const std::string& url, const std::string_view* body, const std::string* userAgent,
                 const HeaderMap* headers, const std::function<bool()>* giveUp = nullptr);
};

namespace {

// libcurl's progress callback (about once a second while a transfer waits):
// a non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
struct ProgressCheck {
  const Sender::Impl* impl;
  const std::function<bool()>* giveUp;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* check = static_cast<const ProgressCheck*>(user);
  if (check->impl->pastDeadline()) return 1;
  return check->giveUp && *check->giveUp && (*check->giveUp)() ? 1 : 0;
}

}  // namespace

Answer Sender::Impl::perform(const std::string& url, const std::string_view* body,
                             const std::string* userAgent, const HeaderMap* headers,
                             const std::function<bool()>* giveUp) {
  Answer answer;
  const char* method = body ? "Post" : "Get";
  auto transportFailure = [&](const std::string& detail) {
    return Status::Error(std::string(method) + " " + quoteString(url) + ": " + detail);
  };
  // Time left before the stop deadline, in ms (only while one is set).
  const int64_t deadline = deadlineNanos.load();
  long leftMs = 0;
  if (deadline != kNoDeadline) {
    const int64_t left = deadline - steadyNanos(std::chrono::steady_clock::now());
    if (left <= 0) {
      answer.abandoned = true;
      answer.failure = transportFailure(kAbandoned);
      return answer;
    }
    leftMs = static_cast<long>(std::max<int64_t>(1, left / 1000000));
  }

  curl_slist* list = nullptr;
  std::set<std::string> given;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
      given.insert(toLower(name));
    }
  }
  // libcurl's own additions that a plain client would not send: a form content
  // type, "Accept" and "Expect: 100-continue" for large bodies.
  if (!given.count("content-type")) list = curl_slist_append(list, "Content-Type:");
  if (!given.count("accept")) list = curl_slist_append(list, "Accept:");
  if (!given.count("expect")) list = curl_slist_append(list, "Expect:");

  CURL* h = acquire();
  if (!h) {
    curl_slist_free_all(list);
    answer.failure = transportFailure("cannot create an HTTP handle");
    return answer;
  }
  curl_easy_reset(h);  // keeps the handle's live connections and TLS sessions
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
  if (leftMs > 0) {
    // The whole request, connect included, within the time left to the stop.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(leftMs, kConnectTimeoutSeconds * 1000));
  }
  // Requests already in flight when the stop sets its deadline see it here.
  ProgressCheck check{this, giveUp};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &check);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (userAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent->c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  // TLS: the pool of roots and the verification switch.
  if (useBundle) {
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // Proxy: set explicitly in both cases so that libcurl never consults the
  // environment (http_proxy, https_proxy, all_proxy, no_proxy).
  curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxyAuth) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  release(h);
  curl_slist_free_all(list);

  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  // A time-out of a request that started under the deadline is the deadline's:
  // the time left (at most the stop's window) is below the transport's own.
  if (rc == CURLE_ABORTED_BY_CALLBACK ||
      (rc == CURLE_OPERATION_TIMEDOUT && (leftMs > 0 || pastDeadline()))) {
    answer.abandoned = true;
    answer.failure = transportFailure(kAbandoned);
    return answer;
  }
  if (code <= 0) {
    answer.failure = transportFailure(rc == CURLE_OK ? "no HTTP answer" : detail);
    return answer;
  }
  answer.answered = true;
  answer.code = code;
  answer.statusText = statusTextOf(t.statusLine, code);
  if (const std::string* v = t.header("content-type")) answer.contentType = *v;
  if (const std::string* v = t.header("cf-ray")) answer.cfRay = *v;
  answer.body = std::move(t.body);
  if (t.tooLarge) {
    answer.failure =
        Status::Error(stringPrintf("answer body larger than %zu bytes", kMaxAnswerBytes));
  } else if (rc != CURLE_OK) {
    answer.failure = Status::Error(detail);
  }
  return answer;
}

Sender::Sender(Options options, Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)), impl_(std::make_unique<Impl>()) {}

Sender::~Sender() = default;

Result<std::unique_ptr<Sender>> Sender::Create(Options options, Logger logger) {
  initCurl();
  std::unique_ptr<Sender> s(new Sender(std::move(options), std::move(logger)));
  Impl& impl = *s->impl_;
  impl.insecure = s->options_.insecure;

  if (!s->options_.serverCertFile.empty()) {
    Result<std::string> file = readWholeFile(s->options_.serverCertFile);
    if (!file.ok()) return file.status();
    Result<std::string> system = readSystemBundle();
    if (system.ok()) {
      impl.bundle = std::move(*system);
      if (!impl.bundle.empty() && impl.bundle.back() != '\n') impl.bundle += '\n';
    } else {
      s->logger_.printf("Failed to copy system cert pool, using a new cert pool: %s\n",
                        system.message().c_str());
    }
    impl.bundle += usableCertificates(*file);
    impl.useBundle = true;
  }

  const std::string& proxy = s->options_.proxy;
  if (!proxy.empty()) {
    Status invalid = Status::Error("Invalid proxy url given: " + proxy);
    CURLU* u = curl_url();
    if (!u) return invalid;
    bool ok = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK;
    auto part = [&](CURLUPart which, unsigned flags, std::string* out) {
      char* text = nullptr;
      CURLUcode rc = curl_url_get(u, which, &text, flags);
      if (rc == CURLUE_OK && text) out->assign(text);
      curl_free(text);
      return rc == CURLUE_OK;
    };
    std::string scheme, url;
    ok = ok && part(CURLUPART_SCHEME, 0, &scheme) && part(CURLUPART_URL, 0, &url);
    static const std::set<std::string> kProxySchemes = {"http",    "https",  "socks4",
                                                        "socks4a", "socks5", "socks5h"};
    ok = ok && kProxySchemes.count(toLower(scheme)) > 0;
    if (ok && part(CURLUPART_USER, CURLU_URLDECODE, &impl.proxyUser)) {
      impl.proxyAuth = true;
      part(CURLUPART_PASSWORD, CURLU_URLDECODE, &impl.proxyPassword);
    }
    curl_url_cleanup(u);
    if (!ok) return invalid;
    impl.proxyUrl = url;
    s->logger_.printf("Using HTTP Proxy: %s", redactProxyPassword(proxy).c_str());
  }
  return s;
}

Result<std::string> Sender::Send(std::string_view body, const std::string& path,
                                 const HeaderMap& headers) {
  if (options_.dryRun) {
    if (options_.debug && !body.empty()) {
      logger_.print(body.substr(0, kDryRunLogBytes));
    }
    return Status::Error("Running in dry mode");
  }
  if (options_.logOutgoing) stdLog().print(body);

  std::string url = options_.baseAddr + path;
  {
    // A request that cannot be built (malformed URL) fails before any counting.
    CURLU* u = curl_url();
    bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    if (!ok) return Status::Error("parse " + quoteString(url) + ": invalid URL");
  }
  // Invalid caller headers are refused before the request goes out; they say
  // nothing about the backend, so the counters stay as they are.
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) {
      return Status::Error("net/http: invalid header field name " + quoteString(name));
    }
    if (!validHeaderValue(value)) {
      return Status::Error("net/http: invalid header field value for " + quoteString(name));
    }
  }

  Answer a = impl_->perform(url, &body, &options_.userAgent, &headers);
  if (a.abandoned) {
    // Our own choice at the stop, not a failure of the backend: no counting.
    selfMetrics.stopAbandonedRequests.fetch_add(1, std::memory_order_relaxed);
    logf("Abandoned the request to %s at the stop deadline", path.c_str());
    return a.failure;
  }
  if (!a.answered) {
    BackendErrors_.fetch_add(1);
    backendFails_.fetch_add(1);
    return a.failure;
  }
  if (a.code >= 400) {
    backendFails_.fetch_add(1);
    if (options_.debug || a.contentType == "application/json") stdLog().print(a.body);
    return Status::Error("Error sending to " + path + ": " + a.statusText + " (" + a.cfRay + ")");
  }
  backendFails_.store(0);
  if (!a.failure.ok()) return a.failure;
  return std::move(a.body);
}

void Sender::abandonAfter(std::chrono::steady_clock::time_point deadline) {
  impl_->deadlineNanos.store(steadyNanos(deadline));
}

bool Sender::BackendDown() const { return backendFails_.load() > 10; }

uint32_t Sender::GetBackendErrors() const { return BackendErrors_.load(); }

Result<std::string> Sender::fetchKeyHashAlgorithm(const std::function<bool()>& giveUp) {
  std::string url = options_.baseAddr + kConfigPath;
  Answer a = impl_->perform(url, nullptr, nullptr, nullptr, &giveUp);
  if (!a.answered) {
    logger_.print("Could not fetch configurations: " + a.failure.message());
    return a.failure;
  }
  if (a.code >= 400) {
    if (options_.debug || a.contentType == "application/json") logger_.print(a.body);
    return Status::Error("Error fetching configurations: " + a.statusText + " (" + a.cfRay + ")");
  }
  if (!a.failure.ok()) return a.failure;
  // The whole answer is decoded, as every configuration answer is: a value of
  // the wrong kind anywhere makes it undecodable.
  ConfigResponse response;
  Status decoded = decodeJson(a.body, response);
  if (!decoded.ok()) {
    debugLogMsg("Cannot unmarshal '%s', causing error: '%s'", a.body.c_str(),
                decoded.message().c_str());
    return decoded;
  }
  return std::move(response.KeyHashAlgorithm);
}

std::string randomBoundary() {
  unsigned char bytes[kBoundaryRandomBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The process's cryptographic source failing is a fault, not an input error.
    throw std::runtime_error("RAND_bytes failed for a multipart boundary");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

MultipartBody GenerateMultipartBodyWithBoundary(std::string_view metadata,
                                                const std::map<std::string, std::string>& parts,
                                                bool encode, const std::string& boundary) {
  MultipartBody out;
  std::string& b = out.body;
  auto escapeName = [](std::string_view name) {
    std::string s;
    for (char c : name) {
      if (c == '\\' || c == '"') s += '\\';
      s += c;
    }
    return s;
  };
  bool first = true;
  auto openPart = [&](std::string_view name) {
    b += first ? "--" : "\r\n--";
    first = false;
    b += boundary;
    b += "\r\nContent-Disposition: form-data; name=\"";
    b += escapeName(name);
    b += "\"\r\n\r\n";
  };
  openPart("metadata");
  b += metadata;
  for (const auto& [name, data] : parts) {
    openPart(name);
    if (encode) {
      Sender::Encode(b, data);
    } else {
      b += data;
    }
  }
  b += "\r\n--" + boundary + "--\r\n";
  out.contentType = "multipart/form-data; boundary=" + boundary;
  return out;
}

MultipartBody Sender::GenerateMultipartBody(std::string_view metadata,
                                            const std::map<std::string, std::string>& parts,
                                            bool encode) const {
  // Field creation cannot fail on an in-memory body, so "Could not create field
  // in multipart request: " never needs to be written here.
  return GenerateMultipartBodyWithBoundary(metadata, parts, encode, randomBoundary());
}

void Sender::Encode(std::string& out, std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  gz_header header{};
  header.time = 0;  // no modification time
  header.os = 255;  // unknown operating system
  header.name = Z_NULL;
  header.comment = Z_NULL;
  header.extra = Z_NULL;
  deflateSetHeader(&zs, &header);

  std::string gz;
  gz.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  int rc = deflate(&zs, Z_FINISH);
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    // deflateBound is an upper bound; this loop only guards against surprises.
    size_t used = gz.size() - zs.avail_out;
    gz.resize(gz.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(gz.data() + used);
    zs.avail_out = static_cast<uInt>(gz.size() - used);
    rc = deflate(&zs, Z_FINISH);
  }
  gz.resize(zs.total_out);
  deflateEnd(&zs);

  size_t start = out.size();
  out.resize(start + 4 * ((gz.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                          reinterpret_cast<const unsigned char*>(gz.data()),
                          static_cast<int>(gz.size()));
  out.resize(start + static_cast<size_t>(n));
}

Result<std::unique_ptr<Sender>> NewSender(std::string baseAddr, std::string userAgent,
                                          std::string proxy, std::string serverCertFile,
                                          bool dryRun, bool debug, bool logOutgoing, bool insecure,
                                          Logger logger) {
  Sender::Options o;
  o.baseAddr = std::move(baseAddr);
  o.userAgent = std::move(userAgent);
  o.proxy = std::move(proxy);
  o.serverCertFile = std::move(serverCertFile);
  o.dryRun = dryRun;
  o.debug = debug;
  o.logOutgoing = logOutgoing;
  o.insecure = insecure;
  return Sender::Create(std::move(o), std::move(logger));
}

Sender* sender() { return senderPtr.load(std::memory_order_acquire); }

void setSender(std::unique_ptr<Sender> s) {
  std::lock_guard<std::mutex> lock(senderMu);
  senderPtr.store(s.get(), std::memory_order_release);
  senderHolder = std::move(s);
}

}  // namespace ombrexa
