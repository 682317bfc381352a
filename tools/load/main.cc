// ombrexa-load: sends realistic client traffic to a daemon on this host, at a
// given rate or as fast as it can, and prints what it sent as one key=value
// line, so that a runner can compare it with what the daemon reported.
//
//   ombrexa-load udp   --port P [--count N] [--rate R] [--senders K] ...
//   ombrexa-load trace --socket PATH [--count N] [--rate R] [--clients K] ...
//
// UDP: K sender processes, each with its own payload pool, send with
// sendmmsg to 127.0.0.0/8 only. Traces: K client threads, one message per
// connection, as the PHP Client does. Every wait is bounded by --max-seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "payloads.h"

namespace ombrexa::load {
namespace {

// Longest sendmmsg vector; the kernel caps it at UIO_MAXIOV (1024) anyway.
constexpr int kMaxBatch = 1024;
// Most sender processes or client threads: far more than two cores can feed.
constexpr int kMaxWorkers = 64;
// Datagrams per sender pool: distinct enough that no cache sees a loop.
constexpr size_t kDefaultPool = 65536;
// A sender or client stuck this long past --max-seconds is killed.
constexpr double kGraceSeconds = 10;
// Send and connect time-out of one trace connection.
constexpr int kTraceSocketTimeoutSeconds = 5;

// Monotonic clock, so pacing and deadlines are not moved by changes to the system time.
double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Splits the wait into whole seconds and nanoseconds, e.g. 1.25 s becomes 1 s and 250000000 ns; a
// time already past returns at once.
void sleepUntil(double t) {
  double d = t - nowSeconds();
  if (d <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d);
  ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Pins the calling thread (0: the whole process when called before threads
// start) to one CPU; -1 leaves it free.
void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // A failure is only reported; the run goes on unpinned.
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// "0,2,5" gives {0, 2, 5}; each piece goes through atoi, so a non-numeric piece becomes 0; a null
// or empty string gives an empty list, which means no pinning.
std::vector<int> parseCpuList(const char* s) {
  std::vector<int> out;
  while (s && *s) {
    out.push_back(std::atoi(s));
    s = std::strchr(s, ',');
    if (s) ++s;
  }
  return out;
}

// Exit status 2 marks a bad command line, as runUdp and runTraces also use for refused targets.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ombrexa-load udp --port P [--host 127.0.0.1] [--count N] [--rate R]\n"
               "                        [--senders K] [--batch B] [--seed S] [--pool P]\n"
               "                        [--max-seconds S] [--pin CPU[,CPU...]]\n"
               "       ombrexa-load trace --socket PATH [--count N] [--rate R] [--clients K]\n"
               "                        [--first-id ID] [--max-seconds S] [--pin CPU[,CPU...]]\n"
               "  --count N        messages in total (udp: 1000000, trace: 100000)\n"
               "  --rate R         messages per second in total; 0 = as fast as possible (0)\n"
               "  --senders K      UDP sender processes (2); --clients K trace threads (2)\n"
               "  --batch B        datagrams per sendmmsg call at most (64)\n"
               "  --max-seconds S  stop sending after S seconds (300)\n"
               "  --pin LIST       pin sender/client i to CPU LIST[i mod len]\n"
               "Prints one key=value line; exit status 3 when --max-seconds cut the run short.\n");
  std::exit(2);
}

// ---- UDP ------------------------------------------------------------------

struct UdpOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  long long count = 1000000;
  double rate = 0;
  int senders = 2;
  int batch = 64;
  uint64_t seed = 1;
  size_t pool = kDefaultPool;
  double maxSeconds = 300;
  std::vector<int> pin;
};

// Per-sender counts; wtSum adds the pool's wall time of each datagram the kernel accepted, and the
// Cli fields count only the pool entries marked cli.
struct UdpResult {
  long long sent = 0, bytes = 0, errors = 0, sentCli = 0;
  unsigned long long wtSum = 0, wtSumCli = 0;
  int timedOut = 0;
};

// One sender process: sends `count` datagrams at `rate` (0: as fast as
// possible) once `go` is readable; bounded by `deadline` seconds after go.
UdpResult sendDatagrams(const sockaddr_in& to, const MeasurementPool& pool, long long count,
                        double rate, int batch, double maxSeconds) {
  UdpResult r;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A connected socket, so sendmmsg needs no address per message.
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp socket");
    r.errors = 1;
    return r;
  }
  // Each header points at its own iovec once; only the iovecs are refilled per batch.
  std::vector<mmsghdr> msgs(static_cast<size_t>(batch));
  std::vector<iovec> iov(static_cast<size_t>(batch));
  for (int k = 0; k < batch; ++k) {
    std::memset(&msgs[k], 0, sizeof msgs[k]);
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  // Pool index of the first datagram not yet accepted; a batch always starts here, so what the
  // kernel did not accept is offered again next.
  size_t next = 0;
  double t0 = nowSeconds();
  while (r.sent < count) {
    double t = nowSeconds();
    if (t - t0 >= maxSeconds) {
      r.timedOut = 1;
      break;
    }
    long long n = std::min<long long>(count - r.sent, batch);
    if (rate > 0) {
      // Only what is due by now; sleep until the next one is due.
      long long due = static_cast<long long>((t - t0) * rate) + 1 - r.sent;
      if (due <= 0) {
        sleepUntil(t0 + static_cast<double>(r.sent) / rate);
        continue;
      }
      n = std::min(n, due);
    }
    size_t idx = next;
    for (long long k = 0; k < n; ++k) {
      std::string_view d = pool.at(idx);
      iov[k].iov_base = const_cast<char*>(d.data());
      iov[k].iov_len = d.size();
      if (++idx == pool.size()) idx = 0;
    }
    // sendmmsg may accept fewer than n; only the returned count is booked.
    int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ++r.errors;
      // Each of these counts as an error and is retried; EAGAIN and ENOBUFS back off 50 us first,
      // while ECONNREFUSED, reported on a connected UDP socket when no one listens, is retried at
      // once. Any other error ends this sender with what it sent.
      if (errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED) {
        if (errno != ECONNREFUSED) usleep(50);
        continue;
      }
      std::perror("sendmmsg");
      break;
    }
    // Walks the pool from next in the same order the iovecs were filled, so bytes and wall times
    // belong to the datagrams actually sent.
    for (int k = 0; k < sent; ++k) {
      r.bytes += static_cast<long long>(iov[k].iov_len);
      r.wtSum += pool.wt[next];
      if (pool.cli[next]) {
        ++r.sentCli;
        r.wtSumCli += pool.wt[next];
      }
      if (++next == pool.size()) next = 0;
    }
    r.sent += sent;
  }
  ::close(fd);
  return r;
}

// Reads one byte at a time so it never takes bytes past this newline into the buffer; the newline
// is not stored. False on deadline, end of file or error.
bool readLineBounded(int fd, std::string& out, double deadline) {
  char c;
  while (true) {
    // Less than 1 ms left rounds to 0 and gives up.
    int left = static_cast<int>((deadline - nowSeconds()) * 1000);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    out += c;
  }
}

int runUdp(const UdpOptions& o) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1 ||
      (ntohl(to.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "refusing to send to %s: only 127.0.0.0/8 is allowed\n", o.host.c_str());
    return 2;
  }
  // ready carries one byte from each child after it built its pool, go one byte to each child to
  // start, and results one line back from each child.
  int ready[2], go[2], results[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(results) != 0) {
    std::perror("pipe");
    return 1;
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < o.senders; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    if (pid == 0) {
      // Children die with the parent; each then keeps only the write end of ready, the read end of
      // go and the write end of results.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(go[1]);
      ::close(results[0]);
      if (!o.pin.empty()) pinTo(o.pin[static_cast<size_t>(i) % o.pin.size()]);
      // Finer sleeps than the default 50 us slack keep the pacing even.
      prctl(PR_SET_TIMERSLACK, 1000UL);
      // A different seed per sender gives each its own pool; it is built before reporting ready,
      // so building is not timed.
      MeasurementPool pool = buildMeasurementPool(o.pool, o.seed + static_cast<uint64_t>(i));
      // The remainder goes to the first senders, e.g. 10 over 3 gives 4, 3, 3; the rate is split
      // evenly.
      long long count = o.count / o.senders + (i < o.count % o.senders ? 1 : 0);
      double rate = o.rate / o.senders;
      if (::write(ready[1], "r", 1) != 1) _exit(1);
      char c;
      if (::read(go[0], &c, 1) != 1) _exit(1);
      UdpResult r = sendDatagrams(to, pool, count, rate, o.batch, o.maxSeconds);
      char line[256];
      // The field order must match the parent's sscanf; a short line written to a pipe in one
      // write does not interleave with other senders' lines.
      int w = std::snprintf(line, sizeof line, "%lld %lld %lld %llu %lld %llu %d\n", r.sent,
                            r.bytes, r.errors, r.wtSum, r.sentCli, r.wtSumCli, r.timedOut);
      if (::write(results[1], line, static_cast<size_t>(w)) != w) _exit(1);
      // _exit skips flushing the stdio buffers copied from the parent, so nothing the parent
      // buffered is printed twice.
      _exit(0);
    }
    pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(results[1]);
  // With the parent's write end of results closed, a read there ends once every child has exited.
  int status = 0;
  // Every sender has built its pool before the clock starts.
  double setupDeadline = nowSeconds() + 30;
  size_t readyCount = 0;
  while (readyCount < pids.size()) {
    int left = static_cast<int>((setupDeadline - nowSeconds()) * 1000);
    pollfd p{ready[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char c;
    if (::read(ready[0], &c, 1) != 1) break;
    ++readyCount;
  }
  double t0 = nowSeconds();
  // Any child may take any go byte; one byte per child starts them all.
  for (size_t i = 0; i < pids.size(); ++i) {
    if (::write(go[1], "g", 1) != 1) break;
  }
  UdpResult total;
  int got = 0;
  // Senders stop themselves at maxSeconds; the grace covers reporting.
  double deadline = t0 + o.maxSeconds + kGraceSeconds;
  std::string line;
  // Lines arrive in the order senders finish; the sums do not depend on it. A missing or malformed
  // line stops collecting.
  for (size_t i = 0; i < pids.size(); ++i) {
    line.clear();
    if (!readLineBounded(results[0], line, deadline)) break;
    UdpResult r;
    if (std::sscanf(line.c_str(), "%lld %lld %lld %llu %lld %llu %d", &r.sent, &r.bytes, &r.errors,
                    &r.wtSum, &r.sentCli, &r.wtSumCli, &r.timedOut) != 7) {
      break;
    }
    total.sent += r.sent;
    total.bytes += r.bytes;
    total.errors += r.errors;
    total.wtSum += r.wtSum;
    total.sentCli += r.sentCli;
    total.wtSumCli += r.wtSumCli;
    total.timedOut |= r.timedOut;
    ++got;
  }
  double elapsed = nowSeconds() - t0;
  // When any result is missing every child is killed, finished ones only reaped; a signal or
  // nonzero exit makes the status 1.
  for (pid_t pid : pids) {
    if (got < static_cast<int>(pids.size())) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  // Missing results count as a timed-out and failed run.
  if (got < static_cast<int>(pids.size())) {
    total.timedOut = 1;
    status = 1;
  }
  // rate is sent / elapsed and avg_len bytes / sent, e.g. 120000 bytes over 1000 datagrams gives
  // 120.0.
  std::printf(
      "sent=%lld wt_sum=%llu sent_cli=%lld wt_sum_cli=%llu bytes=%lld send_errors=%lld "
      "elapsed_s=%.4f rate=%.0f target_rate=%.0f senders=%d avg_len=%.1f timed_out=%d\n",
      total.sent, total.wtSum, total.sentCli, total.wtSumCli, total.bytes, total.errors, elapsed,
      elapsed > 0 ? static_cast<double>(total.sent) / elapsed : 0.0, o.rate,
      static_cast<int>(pids.size()),
      total.sent ? static_cast<double>(total.bytes) / static_cast<double>(total.sent) : 0.0,
      total.timedOut);
  // 3 only when nothing else failed; status 1 takes precedence.
  if (status == 0 && total.timedOut) status = 3;
  return status;
}

// ---- Traces ---------------------------------------------------------------

struct TraceOptions {
  std::string socketPath;
  long long count = 100000;
  double rate = 0;
  int clients = 2;
  uint64_t firstId = 1;
  double maxSeconds = 300;
  std::vector<int> pin;
};

struct ClientResult {
  long long sent = 0, connectErrors = 0, writeErrors = 0;
  // sendSeconds adds up every attempt, failed ones included.
  double sendSeconds = 0, maxSendSeconds = 0;  // connect + write + close, per message
};

// Writes one whole message on a new connection and closes it. False on any
// failure (counted by the caller); the time-outs bound every wait.
bool sendOneTrace(const sockaddr_un& addr, const std::string& msg, ClientResult& r) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process started later.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++r.connectErrors;
    return false;
  }
  timeval tv{kTraceSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ++r.connectErrors;
    ::close(fd);
    return false;
  }
  size_t off = 0;
  while (off < msg.size()) {
    // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE that
    // would end the process; partial sends loop until the whole message is out.
    ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A time-out, a closed peer or any other error ends this message as a write error.
    if (n <= 0) {
      ++r.writeErrors;
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

int runTraces(const TraceOptions& o) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero; addr is zero-filled, so the memcpy leaves one.
  if (o.socketPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long: %s\n", o.socketPath.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, o.socketPath.data(), o.socketPath.size());
  // Threads created after this call inherit the finer timer slack.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  const TraceMessages messages;
  // fetch_add gives each message index to exactly one client; pacing by index keeps the total
  // rate, e.g. rate 200 and k = 50 is due at t0 + 0.25.
  std::atomic<long long> nextIndex{0};  // messages taken so far, over all clients
  std::atomic<bool> timedOut{false};
  std::vector<ClientResult> results(static_cast<size_t>(o.clients));
  double t0 = nowSeconds() + 0.05;  // every client is running before the first is due
  auto client = [&](int i) {
    if (!o.pin.empty()) pinTo(o.pin[static_cast<size_t>(i) % o.pin.size()]);
    ClientResult& r = results[static_cast<size_t>(i)];
    std::string msg;
    while (true) {
      long long k = nextIndex.fetch_add(1);
      // Each client takes at most one index past count before stopping.
      if (k >= o.count) break;
      if (o.rate > 0) sleepUntil(t0 + static_cast<double>(k) / o.rate);
      double t = nowSeconds();
      // Any client that hits the limit sets the flag; the others stop at their next check.
      if (t - t0 >= o.maxSeconds) {
        timedOut = true;
        break;
      }
      // Ids run from firstId to firstId + count - 1 across all clients.
      messages.render(o.firstId + static_cast<uint64_t>(k), msg);
      if (sendOneTrace(addr, msg, r)) ++r.sent;
      double took = nowSeconds() - t;
      r.sendSeconds += took;
      if (took > r.maxSendSeconds) r.maxSendSeconds = took;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) threads.emplace_back(client, i);
  // Results are read only after every client has joined; each client wrote only its own entry.
  for (std::thread& t : threads) t.join();
  double elapsed = nowSeconds() - t0;
  ClientResult total;
  for (const ClientResult& r : results) {
    total.sent += r.sent;
    total.connectErrors += r.connectErrors;
    total.writeErrors += r.writeErrors;
    total.sendSeconds += r.sendSeconds;
    if (r.maxSendSeconds > total.maxSendSeconds) total.maxSendSeconds = r.maxSendSeconds;
  }
  // Every attempt is the denominator of the average, matching sendSeconds.
  long long attempts = total.sent + total.connectErrors + total.writeErrors;
  // wt_sum is not measured: it is sent times kWallTimeMs.
  std::printf(
      "sent=%lld wt_sum=%llu connect_errors=%lld write_errors=%lld elapsed_s=%.4f rate=%.0f "
      "target_rate=%.0f clients=%d send_us_avg=%.1f send_us_max=%.1f timed_out=%d\n",
      total.sent, static_cast<unsigned long long>(total.sent) * TraceMessages::kWallTimeMs,
      total.connectErrors, total.writeErrors, elapsed,
      elapsed > 0 ? static_cast<double>(total.sent) / elapsed : 0.0, o.rate, o.clients,
      attempts ? total.sendSeconds * 1e6 / static_cast<double>(attempts) : 0.0,
      total.maxSendSeconds * 1e6, timedOut ? 1 : 0);
  // A time-out gives 3 even when errors occurred.
  if (timedOut) return 3;
  return total.connectErrors + total.writeErrors > 0 ? 1 : 0;
}

// ---- Command line ---------------------------------------------------------

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string mode = argv[1];
  UdpOptions u;
  TraceOptions t;
  // Options come in pairs after the mode; one without a value is a usage error, and a later repeat
  // overrides an earlier one.
  for (int i = 2; i < argc; i += 2) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[i + 1];
    if (a == "--host") u.host = v;
    else if (a == "--port") u.port = std::atoi(v);
    else if (a == "--socket") t.socketPath = v;
    else if (a == "--count") u.count = t.count = std::atoll(v);
    else if (a == "--rate") u.rate = t.rate = std::atof(v);
    else if (a == "--senders" || a == "--clients") u.senders = t.clients = std::atoi(v);
    else if (a == "--batch") u.batch = std::atoi(v);
    else if (a == "--seed") u.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--pool") u.pool = static_cast<size_t>(std::atoll(v));
    else if (a == "--first-id") t.firstId = std::strtoull(v, nullptr, 10);
    else if (a == "--max-seconds") u.maxSeconds = t.maxSeconds = std::atof(v);
    else if (a == "--pin") u.pin = t.pin = parseCpuList(v);
    else usage();
  }
  // Checking u alone covers the shared values, since both structures got them.
  bool bad = u.count < 0 || u.rate < 0 || !std::isfinite(u.rate) || u.senders < 1 ||
             u.senders > kMaxWorkers || u.maxSeconds <= 0;
  if (mode == "udp") {
    // Port, batch and pool only matter for UDP.
    if (bad || u.port <= 0 || u.port > 65535 || u.batch < 1 || u.batch > kMaxBatch || u.pool < 1) {
      usage();
    }
    return runUdp(u);
  }
  if (mode == "trace") {
    if (bad || t.socketPath.empty() || t.firstId < 1) usage();
    return runTraces(t);
  }
  // Any other mode is a usage error.
  usage();
}

}  // namespace
}  // namespace ombrexa::load

// The global main only forwards to the one in the namespace.
int main(int argc, char** argv) { return ombrexa::load::main(argc, argv); }
