// Bounded first-in first-out queues between the daemon's threads and the monitor
// loop. Any number of producer threads may push; a producer that finds the queue
// full waits until there is room, so nothing is dropped. One consumer (the monitor
// loop) pops. Several queues may share one Wakeup, so the consumer can sleep until
// any of them has something (or a deadline passes). A queue whose items may wait
// for the consumer's next pass (WakePolicy::kCoalesced) wakes it only when it is
// not coming back by itself, or when the queue is half full: at everyday rates
// the consumer then takes many items per wake-up instead of one wake-up per push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace ombrexa {

// A level-triggered wake-up flag shared by the queues of one consumer. notify()
// and notifyLazy() may be called from any thread; setPolling() and waitUntil()
// by the consumer only.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // For an item that can wait for the consumer's next pass: wakes it only when
  // it is not polling.
  void notifyLazy() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (polling_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }

  // The consumer promises (true) to come back by itself shortly and look at the
  // coalesced queues, or withdraws that promise (false). After withdrawing, it
  // must look at those queues once more before waiting: a push made while it
  // still polled did not wake it.
  void setPolling(bool polling) {
    std::lock_guard<std::mutex> lock(mutex_);
    polling_ = polling;
  }

  // Waits until notify() was called since the last wait, or until `deadline`.
  template <typename Clock, typename Duration>
  void waitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool polling_ = false;
};

enum class WakePolicy {
  kEveryPush,  // every push wakes the consumer
  kCoalesced,  // pushes wake it only when it is not polling, or at half capacity
};

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(size_t capacity, Wakeup* wakeup = nullptr,
               WakePolicy policy = WakePolicy::kEveryPush)
      : capacity_(capacity == 0 ? 1 : capacity), wakeup_(wakeup), policy_(policy) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Appends one item, waiting while the queue is full.
  void push(T item) {
    size_t size;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notFull_.wait(lock, [this] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
      size = items_.size();
    }
    wake(size);
  }

  // Appends every item of `batch` in order, waiting for room as often as needed;
  // the consumer is woken once per admitted slice rather than once per item.
  // `batch` is left empty.
  void pushAll(std::vector<T>& batch) {
    size_t next = 0;
    while (next < batch.size()) {
      size_t size;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return items_.size() < capacity_; });
        while (next < batch.size() && items_.size() < capacity_) {
          items_.push_back(std::move(batch[next++]));
        }
        size = items_.size();
      }
      wake(size);
    }
    batch.clear();
  }

  // Takes the oldest item when there is one.
  bool tryPop(T& out) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return false;
      out = std::move(items_.front());
      items_.pop_front();
    }
    notFull_.notify_all();
    return true;
  }

  // Moves up to `max` of the oldest items to the end of `out`; returns how many.
  size_t popSome(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (n < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        ++n;
      }
    }
    if (n > 0) notFull_.notify_all();
    return n;
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  // Called after a push that left `size` items, outside the queue's lock.
  void wake(size_t size) {
    if (wakeup_ == nullptr) return;
    // Half full: the consumer comes now, so producers never wait for its tick.
    if (policy_ == WakePolicy::kCoalesced && size < capacity_ / 2) {
      wakeup_->notifyLazy();
    } else {
      wakeup_->notify();
    }
  }

  const size_t capacity_;
  Wakeup* const wakeup_;
  const WakePolicy policy_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace ombrexa
