#include "backend/submission_pool.h"

#include <algorithm>
#include <utility>

#include "backend/submission.h"
#include "core/crash_guard.h"
#include "core/log.h"
#include "core/submission_state.h"

namespace ombrexa {
namespace {

// The pool whose worker is the current thread; null on other threads.
thread_local const SubmissionPool* tWorkerOf = nullptr;

}  // namespace

SubmissionPool::SubmissionPool(ConfigQueue* configIn, size_t workers) : configIn_(configIn) {
  workers = std::max<size_t>(workers, 1);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

SubmissionPool::~SubmissionPool() { stop(); }

bool SubmissionPool::onWorkerThread() const { return tWorkerOf == this; }

void SubmissionPool::postAggregations(AggregatedMeasurementsMap&& report) {
  // The submission counts as started now, on the caller's (the monitor loop's)
  // thread: the early-report rule reads talkedHomeYet right after this call,
  // and single traces sent from here on belong to the new rate-limit period.
  markAggregationStarted();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      aggregations_.push_back(std::move(report));
      workAvailable_.notify_one();
      return;
    }
  }
  // Aggregations are never dropped: without workers, the caller sends it.
  runGuarded("submitAggregations", [&] { sendAggregations(report, configIn_); });
}

void SubmissionPool::postProfile(Profile&& profile) {
  // The backend may raise the rate limit above the usual bound; waiting traces
  // up to the limit are then still worth keeping.
  const int64_t limit = requestsRateLimit.load();
  const size_t bound =
      std::max<size_t>(kMaxPendingProfiles, limit > 0 ? static_cast<size_t>(limit) : 0);
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && profiles_.size() < bound) {
      profiles_.push_back(std::move(profile));
      workAvailable_.notify_one();
      return;
    }
    ++dropped_;
    waiting = profiles_.size();
  }
  debugLogMsg("Dropping trace: %zu single traces are waiting to be sent", waiting);
}

std::optional<SubmissionPool::Task> SubmissionPool::takeLocked() {
  Task task;
  if (!aggregations_.empty()) {
    task.report.emplace(std::move(aggregations_.front()));
    aggregations_.pop_front();
  } else if (!profiles_.empty()) {
    task.profile.emplace(std::move(profiles_.front()));
    profiles_.pop_front();
  } else {
    return std::nullopt;
  }
  ++running_;
  return task;
}

void SubmissionPool::runUnlocked(Task task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (task.report) {
    // Marked as started when it was posted.
    runGuarded("submitAggregations", [&] { sendAggregations(*task.report, configIn_); });
  } else if (task.profile) {
    submitProfile(*task.profile);
  }
  task = Task();  // the report or trace is freed outside the lock
  lock.lock();
  --running_;
  idle_.notify_all();
}

void SubmissionPool::finishAllLocked(std::unique_lock<std::mutex>& lock) {
  while (std::optional<Task> task = takeLocked()) runUnlocked(std::move(*task), lock);
  // The caller's own task (when it is a worker) is still counted as running.
  const size_t own = onWorkerThread() ? 1 : 0;
  idle_.wait(lock, [&] { return running_ <= own && aggregations_.empty() && profiles_.empty(); });
}

void SubmissionPool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  finishAllLocked(lock);
}

void SubmissionPool::stop() {
  std::vector<std::thread> workers;
  size_t droppedNow = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      droppedNow = profiles_.size();
      dropped_ += droppedNow;
      profiles_.clear();
      workAvailable_.notify_all();
    }
    finishAllLocked(lock);
    workers.swap(workers_);
  }
  if (droppedNow > 0) {
    debugLogMsg("Dropping %zu single traces waiting to be sent at shutdown", droppedNow);
  }
  for (std::thread& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // ends by itself once its task returns
    } else {
      t.join();
    }
  }
}

size_t SubmissionPool::droppedProfiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void SubmissionPool::workerLoop() {
  tWorkerOf = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workAvailable_.wait(
        lock, [this] { return stopping_ || !aggregations_.empty() || !profiles_.empty(); });
    std::optional<Task> task = takeLocked();
    if (!task) return;  // stopping and nothing left
    runUnlocked(std::move(*task), lock);
  }
}

}  // namespace ombrexa
