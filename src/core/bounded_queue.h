// Bounded first-in first-out queues between the daemon's threads and the monitor
// loop. Any number of producer threads may push; a producer that finds the queue
// full waits until there is room, so nothing is dropped. One consumer (the monitor
// loop) pops. Several queues may share one Wakeup, so the consumer can sleep until
// any of them has something (or a deadline passes). A queue whose items may wait
// for the consumer's next pass (WakePolicy::kCoalesced) wakes it only when it is
// not coming back by itself, or when the queue is half full: at everyday rates
// the consumer then takes many items per wake-up instead of one wake-up per push.
//
// Items sit in a ring of slots that grows on demand (doubling) up to the
// capacity and is then kept: once grown, pushing and popping allocate nothing,
// and an idle daemon holds only what its queues needed at their busiest
// (capacity * sizeof(T) at most). A slot is empty (destroyed) whenever it holds
// no item, so nothing an item owned stays behind after it was taken.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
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

  // Items move between rings when one grows; a throwing move would lose them.
  static_assert(std::is_nothrow_move_constructible_v<T>);

  ~BoundedQueue() {
    while (count_ > 0) popFront();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, slotCount_);
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // Appends one item, waiting while the queue is full.
  void push(T item) {
    size_t size;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notFull_.wait(lock, [this] { return count_ < capacity_; });
      pushBack(std::move(item));
      size = count_;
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
        notFull_.wait(lock, [this] { return count_ < capacity_; });
        while (next < batch.size() && count_ < capacity_) pushBack(std::move(batch[next++]));
        size = count_;
      }
      wake(size);
    }
    batch.clear();
  }

  // Takes the oldest item when there is one.
  bool tryPop(T& out) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == 0) return false;
      out = std::move(slots_[head_]);
      popFront();
    }
    notFull_.notify_all();
    return true;
  }

  // Moves up to `max` of the oldest items to the end of `out`; returns how many.
  size_t popSome(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (n < max && count_ > 0) {
        out.push_back(std::move(slots_[head_]));
        popFront();
        ++n;
      }
    }
    if (n > 0) notFull_.notify_all();
    return n;
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ == 0;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  // Slots of the first allocation; the ring doubles from here.
  static constexpr size_t kInitialSlots = 16;

  // The ring's parts below are called under mutex_.
  void pushBack(T&& item) {
    if (count_ == slotCount_) grow();
    size_t tail = head_ + count_;
    if (tail >= slotCount_) tail -= slotCount_;
    std::construct_at(slots_ + tail, std::move(item));
    ++count_;
  }

  // Destroys the oldest item (already moved from by the caller).
  void popFront() {
    std::destroy_at(slots_ + head_);
    if (++head_ == slotCount_) head_ = 0;
    if (--count_ == 0) head_ = 0;
  }

  // Called when every slot is taken and count_ < capacity_.
  void grow() {
    const size_t wanted = std::min(capacity_, std::max(kInitialSlots, slotCount_ * 2));
    std::allocator<T> alloc;
    T* fresh = alloc.allocate(wanted);
    for (size_t i = 0; i < count_; ++i) {
      size_t at = head_ + i;
      if (at >= slotCount_) at -= slotCount_;
      std::construct_at(fresh + i, std::move(slots_[at]));
      std::destroy_at(slots_ + at);
    }
    if (slots_ != nullptr) alloc.deallocate(slots_, slotCount_);
    slots_ = fresh;
    slotCount_ = wanted;
    head_ = 0;
  }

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
  // The ring: slotCount_ slots, of which count_ from head_ on (wrapping) hold
  // items; the others are raw memory.
  T* slots_ = nullptr;
  size_t slotCount_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace ombrexa
