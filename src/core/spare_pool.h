// A bounded stock of used objects handed back by the thread that consumed them,
// for a producer thread to fill again instead of building new ones. Used for
// measurements: the monitor loop gives back the ones it has aggregated, the UDP
// reader takes them in bulk and decodes datagrams into them, reusing their
// strings' memory. An object allocated on one thread and freed on another
// defeats malloc's per-thread caches; cycling the same objects instead keeps
// the hot path free of allocation in steady state.
//
// Any thread may call giveBack() and take(); each is one lock per call, not
// per object. Owned by whoever owns the queue the objects travel on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <vector>

namespace ombrexa {

template <typename T>
class SparePool {
 public:
  // Prepares a kept object for the pool, e.g. releases memory beyond what
  // reuse needs; it bounds what a spare may hold.
  using Trim = void (*)(T&);

  // Keeps `capacity` objects at most; the storage for them grows as they come.
  explicit SparePool(size_t capacity, Trim trim = nullptr) : capacity_(capacity), trim_(trim) {}

  SparePool(const SparePool&) = delete;
  SparePool& operator=(const SparePool&) = delete;

  size_t capacity() const { return capacity_; }

  // Keeps as many of `used` as there is room for (trimmed); the others are
  // destroyed here. `used` is left empty (its own capacity kept).
  void giveBack(std::vector<T>& used) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t kept = std::min(capacity_ - spares_.size(), used.size());
      for (size_t i = 0; i < kept; ++i) {
        if (trim_ != nullptr) trim_(used[i]);
        spares_.push_back(std::move(used[i]));
      }
    }
    used.clear();
  }

  // Moves up to `max` spares to the end of `out`; returns how many.
  size_t take(std::vector<T>& out, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(max, spares_.size());
    const auto from = spares_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(from, spares_.end(), std::back_inserter(out));
    spares_.erase(from, spares_.end());
    return n;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spares_.size();
  }

 private:
  const size_t capacity_;
  const Trim trim_;
  mutable std::mutex mutex_;
  std::vector<T> spares_;
};

}  // namespace ombrexa
