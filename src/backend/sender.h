// The daemon's only HTTP client towards the backend, built on libcurl. One Sender
// lives for the whole process (see sender()/setSender()); Send, BackendDown,
// GetBackendErrors and fetchKeyHashAlgorithm are safe from any thread at once:
// connections are pooled behind a mutex that is never held during a request.
// GenerateMultipartBody and Encode are pure helpers, also safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/status.h"

namespace ombrexa {

// Paths of the backend's endpoints, appended to the base address as they stand.
inline constexpr const char* kConfigPath = "/api/config";

// Caller headers of one request; set after "User-Agent" (the same name replaces it).
using HeaderMap = std::map<std::string, std::string>;

// A finished multipart/form-data body and its "Content-Type" value.
struct MultipartBody {
  std::string body;
  std::string contentType;  // "multipart/form-data; boundary=" + boundary
};

class Sender {
 public:
  struct Options {
    std::string baseAddr;        // backend base URL; paths are appended verbatim
    std::string userAgent;       // "User-Agent" of every Send request
    std::string proxy;           // forward proxy URL, may carry user:password; "" = none
    std::string serverCertFile;  // extra PEM roots added to the system pool; "" = none
    bool dryRun = false;
    bool debug = false;
    bool logOutgoing = false;
    bool insecure = false;  // no peer or host-name verification
  };

  // Builds the sender: reads the certificate file (its read error is returned as
  // is), parses the proxy ("Invalid proxy url given: " + text on failure) and
  // logs "Using HTTP Proxy: ..." on `logger` without the password.
  static Result<std::unique_ptr<Sender>> Create(Options options, Logger logger);

  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // POSTs `body` to baseAddr + path and returns the answer body. Fails with
  // "Running in dry mode" in dry-run mode, with the transport's error text when
  // no answer came, and with "Error sending to <path>: <status> (<CF-RAY>)" for
  // an answer of status 400 or more.
  Result<std::string> Send(std::string_view body, const std::string& path,
                           const HeaderMap& headers);

  // The stop's deadline: from `deadline` on, requests still in flight are
  // abandoned (within about a second: libcurl's progress callback polls it) and
  // new ones fail at once; a request started before it may take at most the
  // time left, whatever its own time-outs allow. An abandoned Send fails with
  // "... abandoned at the stop deadline", is logged as "Abandoned the request
  // to <path> at the stop deadline" and counted in
  // selfMetrics.stopAbandonedRequests, not as a backend error. Called by the
  // stop (and again by the crash report, which may move it); any thread.
  void abandonAfter(std::chrono::steady_clock::time_point deadline);

  // True from the eleventh consecutive failed Send on, until an answer below 400.
  bool BackendDown() const;
  // Sends that got no HTTP answer at all since start.
  uint32_t GetBackendErrors() const;

  // GETs baseAddr + "/api/config" (also in dry-run mode; counters untouched) and
  // returns its "key_hash_algorithm" ("" when absent). `giveUp`, when given, is
  // polled about once a second while the request waits; true abandons it (the
  // start-up fetch gives up when SIGINT or SIGTERM is pending).
  Result<std::string> fetchKeyHashAlgorithm(const std::function<bool()>& giveUp = nullptr);

  // A multipart/form-data body: field "metadata" first (never encoded), then one
  // field per entry of `parts` (through Encode when `encode` is true). The
  // boundary is 60 hex digits drawn from a cryptographic random source.
  MultipartBody GenerateMultipartBody(std::string_view metadata,
                                      const std::map<std::string, std::string>& parts,
                                      bool encode) const;

  // Appends base64(gzip(data)) to `out`: standard alphabet with padding, no line
  // breaks; one gzip member, default level, no file name, zero modification time.
  static void Encode(std::string& out, std::string_view data);

  const std::string& baseAddr() const { return options_.baseAddr; }

  struct Impl;  // libcurl state; defined in sender.cc

 private:
  Sender(Options options, Logger logger);

  Options options_;
  Logger logger_;
  std::atomic<uint32_t> BackendErrors_{0};
  std::atomic<uint32_t> backendFails_{0};
  std::unique_ptr<Impl> impl_;
};

// Same as Sender::Create, in the argument order start-up uses.
Result<std::unique_ptr<Sender>> NewSender(std::string baseAddr, std::string userAgent,
                                          std::string proxy, std::string serverCertFile,
                                          bool dryRun, bool debug, bool logOutgoing, bool insecure,
                                          Logger logger);

// GenerateMultipartBody with a given boundary (1 to 70 characters as RFC 2046
// allows); for tests and for callers that need a fixed body.
MultipartBody GenerateMultipartBodyWithBoundary(std::string_view metadata,
                                                const std::map<std::string, std::string>& parts,
                                                bool encode, const std::string& boundary);

// A fresh boundary: 60 lowercase hex digits from 30 bytes of RAND_bytes.
std::string randomBoundary();

// The daemon-wide sender. Start-up sets it once before any task starts; the crash
// guard and submissions read it (nullptr before start-up made it). Replacing it
// while tasks use the old one is not allowed (tests replace it between cases).
Sender* sender();
void setSender(std::unique_ptr<Sender> s);

}  // namespace ombrexa
