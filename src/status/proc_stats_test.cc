/*
 * Tests the /proc readers: the statm parser on fixed texts and on this process, sumUdpDrops on a
 * fixed table, and udpReceiveDrops on a live loopback socket. That socket has a tiny receive
 * buffer and no reader, so the kernel must drop datagrams sent to it.
 */
#include "status/proc_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "status/status_test_util.h"

namespace ombrexa {
namespace {

TEST(ProcStats, StatmResidentPages) {
  EXPECT_EQ(parseStatmResidentPages("1000 250 30 4 0 90 0\n"), 250u);
  // A single field has no resident count, and "x2" is not a number; both give nullopt.
  EXPECT_EQ(parseStatmResidentPages("1000"), std::nullopt);
  EXPECT_EQ(parseStatmResidentPages("1000 x2"), std::nullopt);
  std::optional<uint64_t> rss = residentMemoryBytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
}

TEST(ProcStats, UdpDropsOnlyOfOwnSocketsOnThePort) {
  // Rows 1 and 2 share a port and differ in inode, row 3 is on the next port, and the last line
  // has too few fields.
  const std::string table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  1: 0100007F:1FC7 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "111 2 0000000000000000 5\n"
      "  2: 0100007F:1FC7 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "222 2 0000000000000000 40\n"
      "  3: 0100007F:1FC8 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "333 2 0000000000000000 7\n"
      "  garbage line\n";
  EXPECT_EQ(sumUdpDrops(table, 8135, {111}), 5u);        // 0x1FC7 = 8135
  EXPECT_EQ(sumUdpDrops(table, 8135, {111, 222}), 45u);
  EXPECT_EQ(sumUdpDrops(table, 8135, {333}), std::nullopt);  // another port
  EXPECT_EQ(sumUdpDrops(table, 8136, {333}), 7u);
  // With only a header nothing matches, so the result is nullopt, not 0.
  EXPECT_EQ(sumUdpDrops("header only\n", 8135, {111}), std::nullopt);
}

// A socket nobody reads, with the smallest receive buffer: the kernel drops
// what does not fit, and the count shows it.
TEST(ProcStats, CountsTheKernelsDropsOfALiveSocket) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The kernel raises a buffer size this small to its own minimum, which a few datagrams fill.
  int small = 1;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one; getsockname then reads it back.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  // The socket is found and has no drops yet: 0, not nullopt.
  ASSERT_EQ(udpReceiveDrops(port), 0u);

  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string payload(512, 'x');
  // 200 datagrams of 512 bytes overflow the buffer, since nothing reads them.
  for (int i = 0; i < 200; ++i) {
    ::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_TRUE(testing_status::eventually([&] { return udpReceiveDrops(port).value_or(0) > 0; }));
  ::close(tx);
  ::close(rx);
  // Once closed, its inode is gone from /proc/self/fd, so no line matches.
  EXPECT_EQ(udpReceiveDrops(port), std::nullopt);  // no longer ours
}

}  // namespace
}  // namespace ombrexa
