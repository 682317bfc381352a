// The UDP listener on the `udp` setting: reads measurement datagrams in
// batches (recvmmsg), decodes each inline on its own 1024-byte buffer under
// the guard "measurementHandler", and hands each batch's measurements to the
// measurement queue with one pushAll. bind() runs on any thread once; run()
// is the body of the one listener thread; stop() is safe from any thread.
// The listener owns its socket for its whole life (the daemon never closes
// it); the queue and the pool of spare measurements belong to the daemon.
// With a pool, run() decodes into used measurements the monitor loop gave
// back, taken in bulk (one lock per batch), so that in steady state reading a
// datagram allocates nothing.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bounded_queue.h"
#include "core/records.h"
#include "core/spare_pool.h"
#include "core/status.h"

namespace ombrexa {

// Bytes read of one datagram: the PHP Client keeps a measurement well below
// it; a longer datagram is cut to this length and the rest is lost (it then
// fails to decode and is counted).
inline constexpr size_t kUdpReadBufferBytes = 1024;
// Datagrams read by one recvmmsg call at most; the measurements of one batch
// reach the queue (and wake the monitor loop) together.
inline constexpr size_t kUdpBatchDatagrams = 64;
// After a batch that did not fill, the reader waits this long before it reads
// again, so that at everyday rates one wake-up (of this thread and of the
// monitor loop) carries many datagrams instead of one. The kernel's receive
// queue holds far more than arrives in this time even at peak rates, and a
// full batch is followed by the next read at once, so nothing is lost and the
// peak rate is unchanged; a measurement is only needed by the next report.
inline constexpr std::chrono::microseconds kUdpBatchCoalesceWait{1000};
// Receive buffer asked of the kernel (best effort; the kernel may cap it) so
// that bursts while the listener waits on a full queue are not lost at once.
inline constexpr int kUdpReceiveBufferBytes = 8 * 1024 * 1024;

class UdpListener {
 public:
  // Resolves `udpAddr` and binds a UDP socket to it. A failure carries the
  // daemon's fatal message "ListenUDP: %s\n". Logs "Listening for UDP
  // connections %s\n" on success.
  static Result<std::unique_ptr<UdpListener>> bind(const std::string& udpAddr);

  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // The bound port; tests bind port 0.
  uint16_t port() const;

  // The read loop: runs until stop(). A batch of measurements is pushed with
  // one pushAll; while the queue is full this thread waits and datagrams
  // wait in the kernel's receive buffer. Read errors are ignored. Call from
  // one thread only.
  // `coalesceWait` is the wait after a partial batch (benchmarks compare).
  // `spares`, when not null, supplies used measurements to decode into.
  void run(BoundedQueue<Measurement>& measurementIn,
           std::chrono::microseconds coalesceWait = kUdpBatchCoalesceWait,
           SparePool<Measurement>* spares = nullptr);

  // The lossless stop: asks run() to read every datagram already waiting in
  // the socket's receive queue and push it, and waits until it has done so
  // or `deadline` passes (or run() is not running). Returns true when the
  // queue was drained. Datagrams arriving later are still read as usual.
  // Any thread but the listener's own (there it returns at the deadline).
  bool drain(std::chrono::steady_clock::time_point deadline);

  // Makes run() return after its current batch. Any thread. (The daemon never
  // stops the UDP listener; tests and orderly teardown do.)
  void stop();

 private:
  UdpListener();
  void clearWakeup();
  uint64_t drainAnswered();
  void answerDrains(uint64_t upTo);

  boost::asio::io_context io_;  // only owns the socket; never run
  boost::asio::ip::udp::socket socket_;
  int wakeFd_ = -1;  // eventfd written by stop() and drain()
  std::atomic<bool> stopped_{false};
  // Drain requests and how far run() has answered them; guarded by drainMutex_.
  std::mutex drainMutex_;
  std::condition_variable drained_;
  std::atomic<uint64_t> drainRequested_{0};
  uint64_t drainAnswered_ = 0;
  bool running_ = false;
};

}  // namespace ombrexa
