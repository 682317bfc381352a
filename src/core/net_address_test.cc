/*
 * Checks isIpAddressAndPort against a table of inputs, each paired with whether it must be taken
 * as a TCP host and port rather than a socket path.
 */
#include "core/net_address.h"

#include <gtest/gtest.h>

namespace ombrexa {
namespace {

TEST(IsIpAddressAndPort, TcpAddressesAndSocketPaths) {
  struct Case {
    const char* s;
    bool tcp;
  };
  // Only the text after the last colon counts: "/tmp/a:b/sock" fails on "b/sock", while "h:-1"
  // passes because one leading sign is allowed.
  const Case kCases[] = {
      {"127.0.0.1:8135", true},
      {":8135", true},
      {"[::1]:8135", true},
      {"localhost:9000", true},
      {"0.0.0.0:+80", true},
      {"host:+80", true},
      {"h:-1", true},
      {"/var/run/ombrexa/ombrexad.sock", false},
      {"127.0.0.1:", false},
      {"localhost:http", false},
      {"h:80a", false},
      {"h:+", false},
      {"", false},
      {"8135", false},
      {"/tmp/a:b/sock", false},
      {"a:b/c.sock", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(isIpAddressAndPort(c.s), c.tcp) << c.s;
}

}  // namespace
}  // namespace ombrexa
