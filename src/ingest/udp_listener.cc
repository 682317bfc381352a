#include "ingest/udp_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/self_metrics.h"
#include "ingest/listen_address.h"
#include "ingest/measurement_handler.h"

namespace ombrexa {

namespace {
// Pause after a failed read, in milliseconds.
constexpr int kReadErrorPauseMs = 1;
}  // namespace

UdpListener::UdpListener() : socket_(io_) {}

UdpListener::~UdpListener() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<UdpListener>> UdpListener::bind(const std::string& udpAddr) {
  namespace asio = boost::asio;
  auto fail = [](const std::string& err) -> Status {
    return Status::Error(stringPrintf("ListenUDP: %s\n", err.c_str()));
  };
  Result<asio::ip::udp::endpoint> ep = resolveUdpBindAddress(udpAddr);
  if (!ep.ok()) return fail(ep.message());

  std::unique_ptr<UdpListener> l(new UdpListener());
  asio::ip::udp::endpoint endpoint = *ep;
  bool wildcard = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  boost::system::error_code ec;
  l->socket_.open(endpoint.protocol(), ec);
  if (ec && wildcard) {
    endpoint = asio::ip::udp::endpoint(asio::ip::udp::v4(), endpoint.port());
    wildcard = false;
    l->socket_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + osErrorText(ec));
  if (wildcard) l->socket_.set_option(asio::ip::v6_only(false), ec);
  l->socket_.bind(endpoint, ec);
  if (ec) return fail("listen udp " + udpAddr + ": bind: " + osErrorText(ec));

  // Best effort: SO_RCVBUFFORCE passes the system's cap when privileged.
  int fd = l->socket_.native_handle();
  int size = kUdpReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  l->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wakeFd_ < 0) return fail(std::string("eventfd: ") + osErrorText(errno));

  logf("Listening for UDP connections %s\n", udpAddr.c_str());
  return l;
}

uint16_t UdpListener::port() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void UdpListener::run(BoundedQueue<Measurement>& measurementIn,
                      std::chrono::microseconds coalesceWait,
                      SparePool<Measurement>* sparePool) {
  const int fd = socket_.native_handle();
  {
    std::lock_guard<std::mutex> lock(drainMutex_);
    running_ = true;
  }
  // However run() ends, a drain waiting for it stops waiting.
  struct Ended {
    UdpListener& l;
    ~Ended() {
      {
        std::lock_guard<std::mutex> lock(l.drainMutex_);
        l.running_ = false;
      }
      l.drained_.notify_all();
    }
  } ended{*this};

  // One buffer per datagram slot, allocated once: a datagram is decoded from
  // its own slot before the next read reuses it.
  std::vector<std::array<char, kUdpReadBufferBytes>> buffers(kUdpBatchDatagrams);
  std::array<iovec, kUdpBatchDatagrams> iovs;
  std::array<mmsghdr, kUdpBatchDatagrams> msgs;
  std::vector<Measurement> batch;
  batch.reserve(kUdpBatchDatagrams);
  // Measurements to decode into: from the pool, or kept from dropped datagrams.
  std::vector<Measurement> spares;
  spares.reserve(kUdpBatchDatagrams);
  const int coalesceMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(coalesceWait).count());

  while (!stopped_.load(std::memory_order_relaxed)) {
    // Drains asked before this read are answered once a read finds nothing.
    const uint64_t drainWanted = drainRequested_.load();
    for (size_t i = 0; i < kUdpBatchDatagrams; ++i) {
      iovs[i] = iovec{buffers[i].data(), kUdpReadBufferBytes};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Without MSG_TRUNC in the flags, msg_len is the number of bytes stored:
    // a longer datagram is cut to the buffer and the rest discarded.
    int n = ::recvmmsg(fd, msgs.data(), kUdpBatchDatagrams, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A failed read is not logged; the next read follows after a short
        // pause (on the wake-up only) so that a lasting error cannot spin.
        ::poll(&fds[1], 1, kReadErrorPauseMs);
        clearWakeup();
        continue;
      }
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) answerDrains(drainWanted);
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) clearWakeup();
      continue;
    }
    selfMetrics.udpDatagrams.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (sparePool != nullptr && spares.size() < static_cast<size_t>(n)) {
      sparePool->take(spares, static_cast<size_t>(n) - spares.size());
    }
    for (int i = 0; i < n; ++i) {
      std::string_view payload(buffers[i].data(), msgs[i].msg_len);
      if (conf.Debug) {
        std::string line = "Accepting UDP connection: ";
        line.append(payload);
        logLine(line);
      }
      debugInfo.HasSeenUdpTraffic.store(1, std::memory_order_relaxed);
      measurementHandler(payload, batch, spares);
    }
    if (!batch.empty()) measurementIn.pushAll(batch);
    if (static_cast<size_t>(n) < kUdpBatchDatagrams && coalesceMs > 0 &&
        drainRequested_.load() == drainAnswered()) {
      // A partial batch: let the next one fill. A stop or a drain cuts the
      // wait short.
      pollfd wake{wakeFd_, POLLIN, 0};
      if (::poll(&wake, 1, coalesceMs) > 0) clearWakeup();
    }
  }
}

void UdpListener::clearWakeup() {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
}

uint64_t UdpListener::drainAnswered() {
  std::lock_guard<std::mutex> lock(drainMutex_);
  return drainAnswered_;
}

void UdpListener::answerDrains(uint64_t upTo) {
  {
    std::lock_guard<std::mutex> lock(drainMutex_);
    if (upTo <= drainAnswered_) return;
    drainAnswered_ = upTo;
  }
  drained_.notify_all();
}

bool UdpListener::drain(std::chrono::steady_clock::time_point deadline) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(drainMutex_);
    if (!running_) return false;
    ticket = drainRequested_.fetch_add(1) + 1;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  std::unique_lock<std::mutex> lock(drainMutex_);
  drained_.wait_until(lock, deadline, [&] { return drainAnswered_ >= ticket || !running_; });
  return drainAnswered_ >= ticket;
}

void UdpListener::stop() {
  stopped_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace ombrexa
