/*
 * Implements the shared byte budget. Every call takes the one mutex, grantLocked alone decides
 * grants, and callbacks are moved out under the lock and run or destroyed after it is released.
 */
#include "ingest/read_budget.h"

#include <utility>

#include "core/self_metrics.h"

namespace ombrexa {

// held_ is ordered by id, so begin() is the lowest id holding bytes, the oldest. A request is
// granted when it fits, when nothing is held (so a single request larger than the limit still
// passes), or when the caller is that oldest holder. Example: limit 100 with 90 used by ids 3 and
// 5; id 5 asking for 20 is refused, while id 3 gets it and used becomes 110.
bool ReadBudget::grantLocked(uint64_t id, size_t n) {
  // The oldest holder may always go on: it is the one that finishes first.
  bool oldest = !held_.empty() && held_.begin()->first == id;
  bool fits = used_ + n <= limit_ || held_.empty();
  if (!fits && !oldest) return false;
  used_ += n;
  held_[id] += n;
  waiters_.erase(id);
  return true;
}

bool ReadBudget::tryReserve(uint64_t id, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return grantLocked(id, n);
}

bool ReadBudget::reserve(uint64_t id, size_t n, std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grantLocked(id, n)) return true;
  waiters_[id] = std::move(resume);
  selfMetrics.socketBudgetPauses.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void ReadBudget::giveBack(uint64_t id, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // Clamped to what the id holds, so used_ cannot underflow.
  if (n > it->second) n = it->second;
  it->second -= n;
  used_ -= n;
  if (it->second == 0) held_.erase(it);
}

void ReadBudget::release(uint64_t id) {
  std::map<uint64_t, std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(id);
    auto it = held_.find(id);
    if (it == held_.end()) return;  // held nothing: frees no room
    used_ -= it->second;
    held_.erase(it);
    // Every waiter is resumed, not only those that would now fit. Each asks again and, if refused,
    // registers anew.
    wake.swap(waiters_);
  }
  resumeAllUnlocked(wake);
}

void ReadBudget::forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.erase(id);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  used_ -= it->second;
  held_.erase(it);
}

void ReadBudget::resumeAllUnlocked(std::map<uint64_t, std::function<void()>>& waiters) {
  for (auto& [id, resume] : waiters) {
    if (resume) resume();
  }
}

void ReadBudget::clearWaiters() {
  // The callbacks are destroyed when drop leaves scope, after the lock is released.
  std::map<uint64_t, std::function<void()>> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drop.swap(waiters_);
  }
}

size_t ReadBudget::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

size_t ReadBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

}  // namespace ombrexa
