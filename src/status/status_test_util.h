// Test support for the status tests, included only by *_test.cc files: a
// blocking loopback client with receive deadlines, and a strict reader of the
// Prometheus text format. Used from one test thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace ombrexa::testing_status {

// A connected socket to 127.0.0.1:port or a Unix path, with a 5 s receive
// deadline; -1 on failure.
inline int connectTo(uint16_t port, const std::string& unixPath = "") {
  int fd;
  if (!unixPath.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, unixPath.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the peer sends until it closes (or the 5 s deadline passes).
inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` whole, then reads the answer to the end.
inline std::string roundTrip(uint16_t port, const std::string& request,
                             const std::string& unixPath = "") {
  int fd = connectTo(port, unixPath);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

// Polls `done` every 10 ms for up to 5 s.
template <typename F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A strict reader of the text format (version 0.0.4) as this daemon writes
// it: every family has "# HELP" then "# TYPE" before its samples, samples of
// one family are contiguous, a family appears once, counters end in
// "_total", names and labels are well-formed, values are numbers. Returns the
// samples keyed "name" or "name{label=\"value\"}"; failures are test errors.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> counter/gauge
};

inline Exposition parseExposition(const std::string& text) {
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? ([-+]?(?:[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|Inf|NaN)))");
  Exposition e;
  std::string helpFor, family;
  std::set<std::string> seen;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the text ends with a line break";
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      EXPECT_TRUE(seen.insert(m[1]).second) << "family twice: " << line;
      helpFor = m[1];
      family.clear();
    } else if (std::regex_match(line, m, kType)) {
      EXPECT_EQ(helpFor, m[1]) << "TYPE without its HELP: " << line;
      family = m[1];
      e.types[family] = m[2];
      if (m[2] == "counter") {
        EXPECT_TRUE(family.size() > 6 && family.substr(family.size() - 6) == "_total") << line;
      }
    } else if (std::regex_match(line, m, kSample)) {
      EXPECT_EQ(m[1], family) << "sample outside its family, line " << lineNo << ": " << line;
      std::string key = std::string(m[1]) + std::string(m[2]);
      EXPECT_FALSE(e.samples.count(key)) << "sample twice: " << line;
      std::string v = m[3];
      e.samples[key] = v == "+Inf" || v == "Inf" ? INFINITY : v == "-Inf" ? -INFINITY
                       : v == "NaN"              ? NAN
                                                 : std::stod(v);
    } else {
      ADD_FAILURE() << "line " << lineNo << " is not in the text format: '" << line << "'";
    }
  }
  return e;
}

}  // namespace ombrexa::testing_status
