// Bounded first-in first-out queues between the daemon's threads and the monitor
// loop. Any number of producer threads may push; a producer that finds the queue
// full waits until there is room, so nothing is dropped. One consumer (the monitor
// loop) pops. Several queues may share one Wakeup, so the consumer can sleep until
// any of them has something (or a deadline passes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace ombrexa {

// A level-triggered wake-up flag shared by the queues of one consumer.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    cv_.notify_one();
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
};

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(size_t capacity, Wakeup* wakeup = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), wakeup_(wakeup) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Appends one item, waiting while the queue is full.
  void push(T item) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notFull_.wait(lock, [this] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
    }
    if (wakeup_) wakeup_->notify();
  }

  // Appends every item of `batch` in order, waiting for room as often as needed;
  // the consumer is woken once per admitted slice rather than once per item.
  // `batch` is left empty.
  void pushAll(std::vector<T>& batch) {
    size_t next = 0;
    while (next < batch.size()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return items_.size() < capacity_; });
        while (next < batch.size() && items_.size() < capacity_) {
          items_.push_back(std::move(batch[next++]));
        }
      }
      if (wakeup_) wakeup_->notify();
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
  const size_t capacity_;
  Wakeup* const wakeup_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace ombrexa
