// Loopback tests of the listeners: real datagrams, real Unix and TCP
// connections, against the daemon's queues.
#include "ingest/ingest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/self_metrics.h"
#include "core/testing/temp_dir.h"
#include "ingest/test_util.h"

namespace ombrexa {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class IngestTest : public ::testing::Test {
 protected:
  BoundedQueue<Measurement> measurements_{10000};
  BoundedQueue<Profile> profiles_{100};
  BoundedQueue<Error> errors_{100};
  IngestQueues queues() { return IngestQueues{measurements_, profiles_, errors_}; }

  template <typename T>
  static std::vector<T> waitForItems(BoundedQueue<T>& q, size_t n) {
    std::vector<T> out;
    waitFor([&] {
      q.popSome(out, n - out.size());
      return out.size() >= n;
    });
    return out;
  }
};

void sendDatagram(uint16_t port, const std::string& payload) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.send_to(asio::buffer(payload),
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

TEST_F(IngestTest, UdpDatagramsBecomeMeasurements) {
  LogCapture log(/*debug=*/false);
  Ingest ingest(queues());
  ASSERT_TRUE(ingest.tryStartUdpListener("127.0.0.1:0").ok());
  ASSERT_NE(ingest.udpPort(), 0);
  EXPECT_TRUE(log.contains("Listening for UDP connections 127.0.0.1:0"));

  // Back-to-back datagrams are decoded from separate buffers.
  sendDatagram(ingest.udpPort(), R"({"apiKey":"k","op":"/first?x","wt":10})");
  sendDatagram(ingest.udpPort(), R"({"apiKey":"k","op":"/2","wt":20})");
  std::vector<Measurement> got = waitForItems(measurements_, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Operation, "/first");
  EXPECT_EQ(got[0].WallTime, 10);
  EXPECT_EQ(got[1].Operation, "/2");
  EXPECT_EQ(debugInfo.HasSeenUdpTraffic.load(), 1u);
}

// With a pool, measurements handed back are decoded into again: nothing of a
// previous datagram shows in the next one.
TEST_F(IngestTest, UdpReusesGivenBackMeasurements) {
  LogCapture log(/*debug=*/false);
  SparePool<Measurement> pool(8);
  Ingest ingest(IngestQueues{measurements_, profiles_, errors_, &pool});
  ASSERT_TRUE(ingest.tryStartUdpListener("127.0.0.1:0").ok());

  sendDatagram(ingest.udpPort(),
               R"({"apiKey":"0123456789abcdef0123456789","op":"/a/long/operation?q=1",)"
               R"("ot":2,"wt":10,"mem":5,"err":true,"service":"api"})");
  std::vector<Measurement> got = waitForItems(measurements_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation, "/a/long/operation");
  EXPECT_EQ(got[0].Service, "api");
  const char* keyMemory = got[0].ApiKey.data();
  pool.giveBack(got);
  ASSERT_EQ(pool.size(), 1u);

  sendDatagram(ingest.udpPort(), R"({"op":"/b","wt":20})");
  got = waitForItems(measurements_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(got[0].ApiKey.data(), keyMemory);  // the same measurement, decoded again
  EXPECT_EQ(got[0].ApiKey, "");
  EXPECT_EQ(got[0].Operation, "/b");
  EXPECT_EQ(got[0].OperationType, 0);
  EXPECT_EQ(got[0].WallTime, 20);
  EXPECT_EQ(got[0].Memory, 0);
  EXPECT_FALSE(got[0].Error);
  EXPECT_EQ(got[0].Service, "");
}

// The reader decodes while another thread hands measurements back, as the
// monitor loop does: every measurement reads as its own datagram alone.
TEST_F(IngestTest, UdpRecyclingAcrossThreadsKeepsMeasurementsApart) {
  LogCapture log(/*debug=*/false);
  SparePool<Measurement> pool(16);
  Ingest ingest(IngestQueues{measurements_, profiles_, errors_, &pool});
  ASSERT_TRUE(ingest.tryStartUdpListener("127.0.0.1:0").ok());
  constexpr int kDatagrams = 400;
  const std::string full =
      R"({"apiKey":"0123456789abcdef0123456789","op":"/full/operation/name","ot":2,)"
      R"("wt":10,"mem":5,"err":true,"service":"background"})";
  const std::string bare = R"({"op":"/b","wt":20})";
  std::atomic<int> seen{0}, wrong{0};
  std::thread consumer([&] {
    std::vector<Measurement> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
      if (measurements_.popSome(got, 32) == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (const Measurement& m : got) {
        const bool isFull = m.Operation == "/full/operation/name";
        const bool ok = isFull ? m.ApiKey == "0123456789abcdef0123456789" && m.OperationType == 2 &&
                                     m.WallTime == 10 && m.Memory == 5 && m.Error &&
                                     m.Service == "background"
                               : m.Operation == "/b" && m.ApiKey.empty() && m.OperationType == 0 &&
                                     m.WallTime == 20 && m.Memory == 0 && !m.Error &&
                                     m.Service.empty();
        if (!ok) wrong.fetch_add(1);
      }
      seen.fetch_add(static_cast<int>(got.size()));
      pool.giveBack(got);
    }
  });
  for (int i = 0; i < kDatagrams; ++i) {
    sendDatagram(ingest.udpPort(), i % 2 == 0 ? full : bare);
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // stays within the receive buffer
  }
  consumer.join();
  EXPECT_EQ(seen.load(), kDatagrams);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(IngestTest, LongDatagramIsCutTo1024Bytes) {
  // The capture outlives the listener thread, which reads the debug flag.
  LogCapture log(/*debug=*/true);
  Ingest ingest(queues());
  ASSERT_TRUE(ingest.tryStartUdpListener("127.0.0.1:0").ok());
  JsonErrorCounts before;
  // Valid JSON of 1500 bytes: only its first 1024 bytes arrive, which are not.
  std::string op(1500 - std::string(R"({"op":"","wt":1})").size(), 'a');
  std::string payload = R"({"op":")" + op + R"(","wt":1})";
  ASSERT_EQ(payload.size(), 1500u);
  sendDatagram(ingest.udpPort(), payload);
  // An exactly 1024-byte datagram still arrives whole.
  std::string fits = R"({"op":")" + std::string(1024 - 16, 'b') + R"(","wt":1})";
  ASSERT_EQ(fits.size(), 1024u);
  sendDatagram(ingest.udpPort(), fits);

  std::vector<Measurement> got = waitForItems(measurements_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation.size(), 1024u - 16);
  EXPECT_TRUE(waitFor([&] { return before.delta().udp == 1; }));
  EXPECT_EQ(before.delta().json, 1u);
  // The debug line shows exactly the 1024 bytes received.
  EXPECT_TRUE(log.contains("Accepting UDP connection: " + payload.substr(0, 1024)));
  EXPECT_FALSE(log.contains(payload.substr(0, 1025)));
}

TEST_F(IngestTest, UdpBindFailureCarriesTheFatalMessage) {
  Ingest first(queues());
  ASSERT_TRUE(first.tryStartUdpListener("127.0.0.1:0").ok());
  Ingest second(queues());
  Status s = second.tryStartUdpListener("127.0.0.1:" + std::to_string(first.udpPort()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("ListenUDP: ", 0), 0u) << s.message();
  EXPECT_EQ(s.message().back(), '\n');
  EXPECT_FALSE(second.tryStartUdpListener("127.0.0.1:99999").ok());
}

TEST(StreamListener, UnixSocketFileIsWorldWritableAndRemovedOnClose) {
  LogCapture log(/*debug=*/false);
  TempDir dir;
  std::string path = dir.path("d.sock");
  mode_t previous = ::umask(077);
  Result<std::unique_ptr<StreamListener>> l = StreamListener::open(path);
  mode_t after = ::umask(previous);
  ASSERT_TRUE(l.ok()) << l.message();
  EXPECT_EQ(after, 077u) << "the process umask is restored";
  EXPECT_TRUE((*l)->isUnix());
  EXPECT_FALSE((*l)->disablesServerMetrics());
  EXPECT_TRUE(log.contains("Listening for Unix Socket connections at " + path + "."));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  (*l)->close();
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  (*l)->close();  // idempotent
}

TEST(StreamListener, OpenFailuresCarryTheFatalMessages) {
  TempDir dir;
  Result<std::unique_ptr<StreamListener>> missing = StreamListener::open(dir.path("nope/d.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Cannot create socket, directory does not exist: stat " +
                                   dir.path("nope") + ": no such file or directory\n");

  // A file already at the path.
  std::string path = dir.path("busy.sock");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Result<std::unique_ptr<StreamListener>> busy = StreamListener::open(path);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.message().rfind("Listen Unix Socket: ", 0), 0u) << busy.message();

  Result<std::unique_ptr<StreamListener>> tcp = StreamListener::open("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok()) << tcp.message();
  std::string addr = "127.0.0.1:" + std::to_string((*tcp)->tcpPort());
  Result<std::unique_ptr<StreamListener>> taken = StreamListener::open(addr);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.message().rfind("Listen to TCP address " + addr + ": ", 0), 0u)
      << taken.message();
}

TEST(StreamListener, TcpLoopbackRule) {
  struct Case {
    const char* addr;
    bool disables;
  } cases[] = {{"127.0.0.1:0", false}, {"0.0.0.0:0", true}, {":0", true}};
  for (const Case& c : cases) {
    Result<std::unique_ptr<StreamListener>> l = StreamListener::open(c.addr);
    ASSERT_TRUE(l.ok()) << c.addr << ": " << l.message();
    EXPECT_FALSE((*l)->isUnix());
    EXPECT_NE((*l)->tcpPort(), 0);
    EXPECT_EQ((*l)->disablesServerMetrics(), c.disables) << c.addr;
  }
}

class SocketServerTest : public IngestTest {
 protected:
  SocketServerOptions shortTimeouts() {
    SocketServerOptions o;
    o.messageDeadline = 300ms;
    return o;
  }

  // Starts `ingest`'s stream listener on a free loopback TCP port; `ep` is its address.
  static void startTcpListener(Ingest& ingest, asio::ip::tcp::endpoint& ep) {
    Result<std::unique_ptr<StreamListener>> l = StreamListener::open("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*l)->tcpPort());
    ingest.startSocketListener(std::move(*l));
  }
};

// Reads until the peer closes; true when it did so in time.
bool peerCloses(asio::ip::tcp::socket& s) {
  char buf[16];
  boost::system::error_code ec;
  s.read_some(asio::buffer(buf), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(SocketServerTest, TcpConnectionsEachCarryOneMessage) {
  LogCapture log(/*debug=*/false);
  Ingest ingest(queues(), shortTimeouts());
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  asio::io_context io;

  // A complete message is handled without waiting for the client to close,
  // and the daemon closes the connection; the second message is ignored.
  asio::ip::tcp::socket s(io);
  s.connect(ep);
  asio::write(s, asio::buffer(std::string(
                     R"({"type":"trace","payload":{"tx":"/t","spans":[{"e":[1000]}]}})"
                     R"({"type":"trace","payload":{"tx":"/second","spans":[{"e":[1]}]}})")));
  std::vector<Profile> got = waitForItems(profiles_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation, "/t");
  EXPECT_TRUE(peerCloses(s));
  EXPECT_EQ(debugInfo.HasSeenSocketTraffic.load(), 1u);

  // A connection closed without a byte counts one decode error.
  JsonErrorCounts before;
  {
    asio::ip::tcp::socket empty(io);
    empty.connect(ep);
  }
  EXPECT_TRUE(waitFor([&] { return before.delta().socket == 1; }));
  EXPECT_EQ(before.delta().json, 1u);

  // An idle connection is dropped at the deadline and counted.
  JsonErrorCounts beforeIdle;
  asio::ip::tcp::socket idle(io);
  idle.connect(ep);
  asio::write(idle, asio::buffer(std::string(R"({"type":)")));
  EXPECT_TRUE(peerCloses(idle));
  EXPECT_TRUE(waitFor([&] { return beforeIdle.delta().socket == 1; }));
  EXPECT_TRUE(profiles_.empty());
}

TEST_F(SocketServerTest, ManyConnectionsShareTheWorkers) {
  Ingest ingest(queues(), shortTimeouts());
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  asio::io_context io;

  // More open connections than workers, all sending slowly at once.
  constexpr int kConnections = 64;
  std::vector<asio::ip::tcp::socket> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.emplace_back(io).connect(ep);
    asio::write(conns.back(), asio::buffer(std::string(R"({"type":"error",)")));
  }
  for (int i = 0; i < kConnections; ++i) {
    std::string rest = R"("payload":{"op":"/e)" + std::to_string(i) + R"("}})";
    asio::write(conns[i], asio::buffer(rest));
  }
  std::vector<Error> got;
  waitFor([&] {
    errors_.popSome(got, 100);
    return got.size() >= kConnections;
  });
  ASSERT_EQ(got.size(), static_cast<size_t>(kConnections));
  // A TCP client may only have world-readable files excerpted.
  EXPECT_EQ(got[0].reader.kind, FileReader::Kind::kWorldOnly);
}

TEST_F(SocketServerTest, UnixSocketServesUntilClosed) {
  TempDir dir;
  std::string path = dir.path("s.sock");
  Ingest ingest(queues(), shortTimeouts());
  Result<std::unique_ptr<StreamListener>> l = StreamListener::open(path);
  ASSERT_TRUE(l.ok()) << l.message();
  ingest.startSocketListener(std::move(*l));
  asio::io_context io;
  {
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(s, asio::buffer(std::string(R"({"type":"error","payload":{"op":"/u"}})")));
  }
  std::vector<Error> got = waitForItems(errors_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Operation, "/u");
  // The peer's credentials travel with the error, for source excerpts.
  EXPECT_EQ(got[0].reader.kind, FileReader::Kind::kUser);
  EXPECT_EQ(got[0].reader.uid, ::geteuid());
  EXPECT_EQ(got[0].reader.gid, ::getegid());

  // Closing from another thread removes the file; new clients are refused.
  std::thread([&] { ingest.closeStreamListener(); }).join();
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  asio::local::stream_protocol::socket late(io);
  boost::system::error_code ec;
  late.connect(asio::local::stream_protocol::endpoint(path), ec);
  EXPECT_TRUE(ec);
  ingest.stop();  // the accept thread has ended: stop joins promptly
}

TEST_F(SocketServerTest, ClosedTcpListenerRefusesConnections) {
  Ingest ingest(queues(), shortTimeouts());
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  ingest.closeStreamListener();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(ep, ec);
  EXPECT_TRUE(ec);
}


TEST_F(SocketServerTest, DeadlineCountsFromAcceptNotFromTheLastByte) {
  SocketServerOptions o;
  o.messageDeadline = 400ms;
  Ingest ingest(queues(), o);
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  asio::io_context io;
  uint64_t closedBefore = selfMetrics.socketDeadlineClosed.load();
  JsonErrorCounts before;

  // A valid message trickled a byte every 100 ms: a time-out restarted per
  // byte would never fire; the deadline closes it long before the end.
  const std::string msg = R"({"type":"error","payload":{"op":"/trickle"}})";
  asio::ip::tcp::socket s(io);
  s.connect(ep);
  bool closedEarly = false;
  for (size_t i = 0; i < msg.size(); ++i) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(&msg[i], 1), ec);
    if (ec) {
      closedEarly = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
    if (selfMetrics.socketDeadlineClosed.load() > closedBefore) {
      closedEarly = i + 1 < msg.size();
      break;
    }
  }
  EXPECT_TRUE(closedEarly);
  EXPECT_TRUE(waitFor([&] { return selfMetrics.socketDeadlineClosed.load() == closedBefore + 1; }));
  EXPECT_TRUE(waitFor([&] { return before.delta().socket == 1; }));
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(waitFor([&] { return ingest.socketServerForTest()->pendingBytes() == 0; }));
}

TEST_F(SocketServerTest, UnfinishedMessagesShareOneBudget) {
  // Small injected limits: 128 KiB for all unfinished messages, 1 MiB a message.
  SocketServerOptions o;
  o.pendingBudgetBytes = 128 * 1024;
  o.maxMessageBytes = 1024 * 1024;
  o.messageDeadline = 20s;
  Ingest ingest(queues(), o);
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  const SocketServer& server = *ingest.socketServerForTest();
  asio::io_context io;
  uint64_t pausesBefore = selfMetrics.socketBudgetPauses.load();

  // Six connections each send a 600 KiB error message at once: far more
  // than the budget together. Reading pauses instead of buffering it all, and
  // the messages still complete one after another.
  constexpr int kConnections = 6;
  const std::string body(600 * 1024, 'x');
  const std::string msg =
      R"({"type":"error","payload":{"op":"/big","error":{"message":")" + body + R"("}}})";
  std::vector<asio::ip::tcp::socket> conns;
  std::vector<std::thread> writers;
  for (int i = 0; i < kConnections; ++i) conns.emplace_back(io).connect(ep);
  for (int i = 0; i < kConnections; ++i) {
    writers.emplace_back([&, i] {
      boost::system::error_code ec;
      asio::write(conns[i], asio::buffer(msg), ec);
    });
  }
  size_t peak = 0;
  std::vector<Error> got;
  waitFor([&] {
    peak = std::max(peak, server.pendingBytes());
    errors_.popSome(got, kConnections);
    return got.size() >= kConnections;
  }, 15s);
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(got[0].Error.Message.size(), body.size());
  EXPECT_GT(selfMetrics.socketBudgetPauses.load(), pausesBefore);
  // At most the budget plus the one message the oldest holder may finish.
  // (Each byte read is charged as the three it takes until handled.)
  EXPECT_LE(peak, o.pendingBudgetBytes + 3 * (o.maxMessageBytes + 64 * 1024));
  EXPECT_TRUE(waitFor([&] { return server.pendingBytes() == 0; }));
}

TEST_F(SocketServerTest, OversizeMessageIsClosedAndCounted) {
  SocketServerOptions o;
  o.maxMessageBytes = 64 * 1024;
  Ingest ingest(queues(), o);
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  asio::io_context io;
  uint64_t before = selfMetrics.socketOversizeClosed.load();
  JsonErrorCounts errorsBefore;
  asio::ip::tcp::socket s(io);
  s.connect(ep);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(R"({"type":"error","payload":{"op":")" + std::string(100 * 1024, 'y')),
              ec);
  EXPECT_TRUE(peerCloses(s));
  EXPECT_TRUE(waitFor([&] { return selfMetrics.socketOversizeClosed.load() == before + 1; }));
  EXPECT_TRUE(waitFor([&] { return errorsBefore.delta().socket == 1; }));
}

TEST(ReadBudget, PausesPastTheLimitExceptForTheOldestHolder) {
  ReadBudget budget(100);
  int resumed1 = 0, resumed2 = 0;
  EXPECT_TRUE(budget.reserve(1, 60, [] {}));
  EXPECT_TRUE(budget.reserve(2, 40, [] {}));
  EXPECT_EQ(budget.used(), 100u);
  // Over the limit: the younger holder and a newcomer wait...
  EXPECT_FALSE(budget.reserve(2, 10, [&] { ++resumed2; }));
  EXPECT_FALSE(budget.reserve(3, 10, [&] { ++resumed1; }));
  EXPECT_EQ(budget.waiting(), 2u);
  // ...while the oldest holder goes on past it.
  EXPECT_TRUE(budget.reserve(1, 50, [] {}));
  EXPECT_EQ(budget.used(), 150u);
  // A short read gives unused room back without waking anyone.
  budget.giveBack(1, 50);
  EXPECT_EQ(budget.used(), 100u);
  EXPECT_EQ(resumed1 + resumed2, 0);
  // A finished message releases its bytes and wakes every waiter once.
  budget.release(1);
  EXPECT_EQ(budget.used(), 40u);
  EXPECT_EQ(resumed1, 1);
  EXPECT_EQ(resumed2, 1);
  EXPECT_EQ(budget.waiting(), 0u);
  // Releasing an id that holds nothing wakes nobody; forget() never wakes.
  EXPECT_FALSE(budget.reserve(3, 70, [&] { ++resumed1; }));
  budget.release(7);
  EXPECT_EQ(resumed1, 1);
  budget.forget(2);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(resumed1, 1);
  // With nothing held anything is granted, even past the limit.
  EXPECT_TRUE(budget.reserve(3, 500, [] {}));
}


TEST_F(SocketServerTest, DrainForStopTakesTheBacklogAndUnfinishedMessages) {
  TempDir dir;
  std::string path = dir.path("s.sock");
  Result<std::unique_ptr<StreamListener>> l = StreamListener::open(path);
  ASSERT_TRUE(l.ok()) << l.message();
  asio::io_context io;
  // Clients that connected and wrote before anything was accepted wait in
  // the listen backlog.
  constexpr int kBacklog = 20;
  for (int i = 0; i < kBacklog; ++i) {
    asio::local::stream_protocol::socket c(io);
    c.connect(asio::local::stream_protocol::endpoint(path));
    asio::write(c, asio::buffer(R"({"type":"error","payload":{"op":"/b)" + std::to_string(i) +
                                R"("}})"));
  }
  Ingest ingest(queues());
  ingest.startSocketListener(std::move(*l));
  // One more client is half-way through its message when the stop begins.
  asio::local::stream_protocol::socket slow(io);
  slow.connect(asio::local::stream_protocol::endpoint(path));
  asio::write(slow, asio::buffer(std::string(R"({"type":"error","payload":)")));

  std::thread finisher([&] {
    std::this_thread::sleep_for(300ms);
    asio::write(slow, asio::buffer(std::string(R"({"op":"/slow"}})")));
  });
  ingest.drainForStop(std::chrono::steady_clock::now() + 10s);
  finisher.join();
  // Everything is on the queue by the time the drain returns.
  std::vector<Error> got;
  errors_.popSome(got, 100);
  EXPECT_EQ(got.size(), static_cast<size_t>(kBacklog + 1));
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Error& e) { return e.Operation == "/slow"; }));
  // The listener is closed and its file gone.
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  asio::local::stream_protocol::socket late(io);
  boost::system::error_code ec;
  late.connect(asio::local::stream_protocol::endpoint(path), ec);
  EXPECT_TRUE(ec);
}

TEST_F(SocketServerTest, DrainForStopIsBoundedByTheDeadline) {
  Ingest ingest(queues());
  asio::ip::tcp::endpoint ep;
  ASSERT_NO_FATAL_FAILURE(startTcpListener(ingest, ep));
  asio::io_context io;
  // A client that never finishes its message cannot hold the stop.
  asio::ip::tcp::socket stuck(io);
  stuck.connect(ep);
  asio::write(stuck, asio::buffer(std::string(R"({"type":"error",)")));
  auto started = std::chrono::steady_clock::now();
  ingest.drainForStop(started + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(ep, ec);
  EXPECT_TRUE(ec);
}

TEST(IngestDrain, UdpDatagramsWaitingInTheKernelAreTaken) {
  // A queue of one place keeps the reader waiting while datagrams pile up in
  // the socket's receive queue.
  BoundedQueue<Measurement> measurements(1);
  BoundedQueue<Profile> profiles(1);
  BoundedQueue<Error> errors(1);
  Ingest ingest(IngestQueues{measurements, profiles, errors});
  ASSERT_TRUE(ingest.tryStartUdpListener("127.0.0.1:0").ok());
  constexpr int kDatagrams = 300;
  for (int i = 0; i < kDatagrams; ++i) {
    sendDatagram(ingest.udpPort(), R"({"apiKey":"k","op":"/d","wt":1})");
  }
  std::atomic<bool> draining{true};
  std::mutex takeMutex;  // a pop and its count happen together
  int taken = 0;
  std::thread consumer([&] {
    Measurement m;
    while (draining.load() || !measurements.empty()) {
      std::unique_lock<std::mutex> lock(takeMutex);
      if (measurements.tryPop(m)) {
        ++taken;
      } else {
        lock.unlock();
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  ingest.drainForStop(std::chrono::steady_clock::now() + 10s);
  // Everything read is on the queue or taken off it already.
  int atReturn;
  {
    std::lock_guard<std::mutex> lock(takeMutex);
    atReturn = taken + static_cast<int>(measurements.size());
  }
  draining.store(false);
  consumer.join();
  EXPECT_EQ(atReturn, kDatagrams);
}

}  // namespace
}  // namespace ombrexa
