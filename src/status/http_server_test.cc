/*
 * Tests the status server end to end over real sockets. startServer opens a loopback server on
 * port 0 whose handler answers 200 for "/x" and 404 for any other path, echoing the path in the
 * body, and then starts its thread. Each test talks to the server through the testing_status
 * helpers and checks both the answers and the server's counters. Together they cover request
 * parsing, the head-size bound, the deadline, the connection cap and the Unix socket's lifecycle.
 */
#include "status/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "status/status_test_util.h"

namespace ombrexa {
namespace {

using testing_status::connectTo;
using testing_status::eventually;
using testing_status::readAll;
using testing_status::roundTrip;

StatusAddress loopback() {
  // Port 0 lets the kernel pick a free port, which the tests read back through port().
  Result<StatusAddress> a = parseStatusAddress("127.0.0.1:0");
  EXPECT_TRUE(a.ok());
  return *a;
}

std::unique_ptr<StatusServer> startServer(StatusServerOptions options = {},
                                          StatusAddress address = loopback()) {
  auto server = StatusServer::open(
      address,
      [](std::string_view path) {
        return HttpResponse{.status = path == "/x" ? 200 : 404, .body = "got " + std::string(path)};
      },
      options);
  EXPECT_TRUE(server.ok()) << server.message();
  // On failure the test gets nullptr, and each test stops on it with ASSERT_TRUE.
  if (!server.ok()) return nullptr;
  (*server)->start();
  return std::move(*server);
}

TEST(StatusServer, AnswersRequestsAndCloses) {
  auto server = startServer();
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;  // expected at the end of the answer
  };
  // Each answer must start with the status line, carry "Connection: close", and end with body; the
  // HEAD case expects the head's blank line at the end, since no body follows it.
  const Case kCases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\ngot /x"},
      {"GET /x?name=v HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "got /x"},
      {"GET /x HTTP/1.0\n\n", "HTTP/1.1 200 OK", "got /x"},  // bare line feeds
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "got /nope"},
      {"HEAD /x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close\r\n\r\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /x SMTP\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : kCases) {
    std::string answer = roundTrip(server->port(), c.request);
    EXPECT_EQ(answer.rfind(c.statusLine + "\r\n", 0), 0u) << c.request << " -> " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.size() - answer.rfind(c.body), c.body.size()) << c.request << " -> " << answer;
  }
  std::string head = roundTrip(server->port(), "HEAD /x HTTP/1.1\r\n\r\n");
  // HEAD still reports the length of "got /x", six bytes, although no body is sent.
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
  // Six handler calls: the five GET and HEAD cases plus the HEAD above. The POST (405) and the
  // three malformed lines (400) make the four rejections.
  EXPECT_EQ(server->counters().requests.load(), 6u);
  EXPECT_EQ(server->counters().rejectedBadRequest.load(), 4u);
}

TEST(StatusServer, RequestHeadIsBounded) {
  StatusServerOptions o;
  o.maxRequestBytes = 256;
  auto server = startServer(o);
  ASSERT_TRUE(server);
  // big has its blank line but is over 256 bytes; endless never has one, so it is refused once 256
  // bytes are buffered.
  std::string big = "GET /x HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
  std::string endless = "GET /x HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a');  // never ends
  for (const std::string& request : {big, endless}) {
    std::string answer = roundTrip(server->port(), request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 80);
  }
  EXPECT_EQ(server->counters().rejectedTooLarge.load(), 2u);
  // A refused request leaves the server able to answer the next one.
  EXPECT_EQ(roundTrip(server->port(), "GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST(StatusServer, SilentOrTricklingClientIsClosedAtTheDeadline) {
  StatusServerOptions o;
  o.deadline = std::chrono::milliseconds(200);
  auto server = startServer(o);
  ASSERT_TRUE(server);
  int silent = connectTo(server->port());
  int trickle = connectTo(server->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickle, 0);
  auto start = std::chrono::steady_clock::now();
  // Four bytes sent 100 ms apart span 400 ms, twice the 200 ms deadline that was armed at accept.
  for (int i = 0; i < 4; ++i) {  // a byte every 100 ms does not extend the deadline
    ::send(trickle, "G", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Both connections are closed without an answer: the silent one sent nothing, and the trickling
  // one never finished its head.
  EXPECT_EQ(readAll(silent), "");  // closed without an answer
  EXPECT_EQ(readAll(trickle), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Polled because the deadline handlers run on the server's thread.
  EXPECT_TRUE(eventually([&] { return server->counters().closedDeadline.load() == 2; }));
  ::close(silent);
  ::close(trickle);
}

TEST(StatusServer, ConnectionsPastTheCapAreClosedAtOnce) {
  StatusServerOptions o;
  o.maxConnections = 2;
  auto server = startServer(o);
  ASSERT_TRUE(server);
  int a = connectTo(server->port());
  int b = connectTo(server->port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The two idle ones hold the cap; the third is closed without an answer.
  ASSERT_TRUE(eventually([&] {
    int c = connectTo(server->port());
    ::send(c, "GET /x HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL);
    std::string answer = readAll(c);
    ::close(c);
    return answer.empty();
  }));
  EXPECT_GE(server->counters().rejectedConnectionLimit.load(), 1u);
  ::close(a);
  ::close(b);
  // Once they are gone, requests are served again.
  EXPECT_TRUE(eventually([&] {
    return roundTrip(server->port(), "GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0) == 0;
  }));
}

TEST(StatusServer, UnixSocketReplacesAStaleSocketAndRefusesOtherFiles) {
  TempDir tmp;
  std::string path = tmp.path("s.sock");
  StatusAddress address;
  address.isUnix = true;
  address.path = path;
  {
    // A socket file left behind, as by a killed daemon.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // bind creates the socket file, and closing the descriptor without unlink leaves the file
    // behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto server = startServer({}, address);
  ASSERT_TRUE(server);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // open() gave the newly created socket file mode 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(roundTrip(0, "GET /x HTTP/1.1\r\n\r\n", path).rfind("HTTP/1.1 200 ", 0), 0u);
  server->stop();
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket file is removed at stop";

  std::string plain = tmp.write("plain", "keep me");
  address.path = plain;
  // A regular file at the path must make open() fail and must keep its contents.
  auto refused = StatusServer::open(address, [](std::string_view) { return HttpResponse{}; });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(readFileForTest(plain), "keep me");
}

}  // namespace
}  // namespace ombrexa
