/*
 * Table-driven checks of the loopback rule and of splitHostPort, printing the offending address
 * when an expectation fails.
 */
#include "ingest/listen_address.h"

#include <gtest/gtest.h>

namespace ombrexa {
namespace {

TEST(ListenAddress, OnlyLoopbackLiteralsKeepHostMetrics) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8135", true}, {"127.8.9.10:1", true},    {"0.0.0.0:8135", false},
      {"10.0.0.1:8135", false}, {"localhost:8135", false}, {":8135", false},
      {"[::1]:8135", false},  // the text before the first colon is "["
      {"::1:8135", false},    // ... and here it is empty
      {"127.0.0.01:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackBindAddress(c.addr), c.loopback) << c.addr;
}

TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error whose text ends with `why`
    int port;
    const char* why;
  } cases[] = {
      {"127.0.0.1:8135", "127.0.0.1", 8135, ""},
      {":80", "", 80, ""},
      {"[::1]:80", "::1", 80, ""},
      {"host:+80", "host", 80, ""},
      {"host:65535", "host", 65535, ""},
      {"host:65536", nullptr, 0, "invalid port"},
      {"host:-1", nullptr, 0, "invalid port"},
      {"::1:80", nullptr, 0, "too many colons in address"},
      {"[::1]80", nullptr, 0, "missing port in address"},
      {"[::1:80", nullptr, 0, "missing ']' in address"},
      {"a]:80", nullptr, 0, "unexpected ']' in address"},
      {"nocolon", nullptr, 0, "missing port in address"},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = splitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok()) << c.addr;
      // The whole message is compared, so these cases also pin the "address <addr>: " prefix.
      EXPECT_EQ(r.message(), std::string("address ") + c.addr + ": " + c.why);
      continue;
    }
    // An ASSERT failure returns from the whole test, so the cases after a failed parse go
    // unchecked.
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

}  // namespace
}  // namespace ombrexa
