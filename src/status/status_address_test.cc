/*
 * Checks parseStatusAddress case by case: loopback TCP literals and localhost are accepted, as are
 * socket paths. Wildcard, private or named hosts, an out-of-range port and empty text are refused.
 * The refusal message must name the text and the reason, and the path limit is tested at its exact
 * boundary.
 */
#include "status/status_address.h"

#include <gtest/gtest.h>

namespace ombrexa {
namespace {

TEST(StatusAddress, LoopbackTcpAndSocketPathsAreTakenOthersRefused) {
  struct Case {
    const char* text;
    bool ok;
    bool isUnix;
    const char* address;  // TCP address expected, or the socket path
    uint16_t port;
  };
  const Case kCases[] = {
      {"127.0.0.1:9135", true, false, "127.0.0.1", 9135},
      {"127.1.2.3:0", true, false, "127.1.2.3", 0},
      {"[::1]:9135", true, false, "::1", 9135},
      {"localhost:9135", true, false, "127.0.0.1", 9135},
      {"/run/ombrexa/status.sock", true, true, "/run/ombrexa/status.sock", 0},
      {"status.sock", true, true, "status.sock", 0},
      {":9135", false, false, "", 0},  // every interface
      {"0.0.0.0:9135", false, false, "", 0},
      {"[::]:9135", false, false, "", 0},
      {"192.168.1.10:9135", false, false, "", 0},
      {"10.0.0.1:9135", false, false, "", 0},
      {"example.com:9135", false, false, "", 0},// names other than localhost are not resolved
      {"127.0.0.1:70000", false, false, "", 0},// port out of range
      {"", false, false, "", 0},
  };
  for (const Case& c : kCases) {
    Result<StatusAddress> a = parseStatusAddress(c.text);
    // ASSERT stops at the first case whose outcome differs and prints the text and the message.
    ASSERT_EQ(a.ok(), c.ok) << c.text << ": " << a.message();
    if (!c.ok) continue;
    EXPECT_EQ(a->isUnix, c.isUnix) << c.text;
    if (c.isUnix) {
      EXPECT_EQ(a->path, c.address);
    } else {
      EXPECT_EQ(a->endpoint.address().to_string(), c.address) << c.text;
      EXPECT_EQ(a->endpoint.port(), c.port) << c.text;
    }
  }
}

TEST(StatusAddress, RefusalNamesTheAddressAndWhy) {
  Result<StatusAddress> a = parseStatusAddress("0.0.0.0:9135");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.message().find("0.0.0.0:9135"), std::string::npos) << a.message();
  EXPECT_NE(a.message().find("not a loopback address"), std::string::npos) << a.message();
}

TEST(StatusAddress, SocketPathMustFitASocketAddress) {
  // "/" plus 106 bytes is 107, exactly the limit; one byte more is refused.
  EXPECT_TRUE(parseStatusAddress("/" + std::string(kMaxUnixSocketPathBytes - 1, 'a')).ok());
  EXPECT_FALSE(parseStatusAddress("/" + std::string(kMaxUnixSocketPathBytes, 'a')).ok());
}

}  // namespace
}  // namespace ombrexa
