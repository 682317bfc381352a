#include "backend/submission_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/submission.h"
#include "core/crash_guard.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/submission_state.h"

namespace ombrexa {
namespace {

// How often a stopping pool empties the configuration queue for workers that
// wait to put an answer on it (see finishAllLocked).
constexpr std::chrono::milliseconds kStopAnswerPoll{50};

// The pool whose worker is the current thread; null on other threads.
thread_local const SubmissionPool* tWorkerOf = nullptr;

// Heap bytes behind one std::string: none while it fits the small-string buffer.
size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

template <typename T>
size_t heapBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// A red-black tree node carries three pointers and a colour before its value.
constexpr size_t kMapNodeHeader = 32;

size_t heapBytes(const StringMap& m) {
  size_t n = 0;
  for (const auto& [key, value] : m) {
    n += kMapNodeHeader + sizeof(StringMap::value_type) + heapBytes(key) + heapBytes(value);
  }
  return n;
}

size_t heapBytes(const CallGraph& g) {
  size_t n = 0;
  for (const auto& entry : g) {
    n += kMapNodeHeader + sizeof(CallGraph::value_type) + heapBytes(entry.first);
  }
  return n;
}

size_t heapBytes(const Span& span) {
  size_t n = heapBytes(span.Name);
  if (span.Starts) n += heapBytes(*span.Starts);
  if (span.Stops) n += heapBytes(*span.Stops);
  if (span.Annotations) n += heapBytes(*span.Annotations);
  if (span.Stack) {
    n += heapBytes(*span.Stack);
    for (const Stack& frame : *span.Stack) n += heapBytes(frame.Function) + heapBytes(frame.Class);
  }
  return n;
}

}  // namespace

size_t profileMemoryBytes(const Profile& p) {
  size_t n = sizeof(Profile);
  for (const std::string* s : {&p.UUID, &p.ApiKey, &p.Operation, &p.Server, &p.Environment,
                               &p.Service, &p.CorrelationId}) {
    n += heapBytes(*s);
  }
  if (p.Data) n += heapBytes(*p.Data);
  if (p.Variables) n += heapBytes(*p.Variables);
  if (p.Spans) {
    n += heapBytes(*p.Spans);
    for (const Span& span : *p.Spans) n += heapBytes(span);
  }
  return n;
}

SubmissionPool::SubmissionPool(ConfigQueue* configIn, size_t workers, size_t maxPendingBytes)
    : configIn_(configIn), maxPendingBytes_(maxPendingBytes) {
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
  // The loop has ended once the pool stopped: its answer would not be applied.
  runGuarded("submitAggregations", [&] { sendAggregations(report, nullptr); });
}

void SubmissionPool::postProfile(Profile&& profile) {
  // The backend may raise the rate limit above the usual bound; waiting traces
  // up to the limit are then still worth keeping.
  const int64_t limit = requestsRateLimit.load();
  const size_t bound =
      std::max<size_t>(kMaxPendingProfiles, limit > 0 ? static_cast<size_t>(limit) : 0);
  const size_t bytes = profileMemoryBytes(profile);
  std::vector<Profile> evicted;  // freed outside the lock
  size_t overCount = 0, overBytes = 0, waiting = 0, waitingBytes = 0;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      stopped = true;
      ++dropped_;
      evicted.push_back(std::move(profile));
    } else {
      profiles_.push_back(PendingProfile{std::move(profile), bytes});
      pendingBytes_ += bytes;
      // The oldest go first: the newest traces show the application as it is.
      while (profiles_.size() > 1 &&
             (profiles_.size() > bound || pendingBytes_ > maxPendingBytes_)) {
        (profiles_.size() > bound ? overCount : overBytes) += 1;
        pendingBytes_ -= profiles_.front().bytes;
        evicted.push_back(std::move(profiles_.front().profile));
        profiles_.pop_front();
        ++dropped_;
      }
      workAvailable_.notify_one();
    }
    waiting = profiles_.size();
    waitingBytes = pendingBytes_;
  }
  if (overCount > 0) {
    selfMetrics.droppedSingleTracesCount.fetch_add(overCount, std::memory_order_relaxed);
    debugLogMsg("Dropping the oldest waiting trace: %zu single traces are waiting to be sent",
                waiting);
  }
  if (overBytes > 0) {
    selfMetrics.droppedSingleTracesBytes.fetch_add(overBytes, std::memory_order_relaxed);
    debugLogMsg(
        "Dropping %zu oldest waiting traces: single traces waiting to be sent would hold more "
        "than %zu bytes (%zu traces, %zu bytes left)",
        overBytes, maxPendingBytes_, waiting, waitingBytes);
  }
  if (stopped) debugLogMsg("Dropping trace: single traces are no longer sent while stopping");
}

std::optional<SubmissionPool::Task> SubmissionPool::takeLocked() {
  Task task;
  if (!aggregations_.empty()) {
    task.report.emplace(std::move(aggregations_.front()));
    aggregations_.pop_front();
  } else if (!profiles_.empty()) {
    task.profile.emplace(std::move(profiles_.front().profile));
    pendingBytes_ -= profiles_.front().bytes;
    profiles_.pop_front();
  } else {
    return std::nullopt;
  }
  ++running_;
  return task;
}

void SubmissionPool::runUnlocked(Task task, std::unique_lock<std::mutex>& lock) {
  // Once stopping, the monitor loop has ended: no answer is applied any more,
  // and queueing one could wait for ever on a full configuration queue.
  ConfigQueue* configIn = stopping_ ? nullptr : configIn_;
  lock.unlock();
  if (task.report) {
    // Marked as started when it was posted.
    runGuarded("submitAggregations", [&] { sendAggregations(*task.report, configIn); });
  } else if (task.profile) {
    submitProfile(std::move(*task.profile));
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
  auto finished = [&] { return running_ <= own && aggregations_.empty() && profiles_.empty(); };
  if (!stopping_ || configIn_ == nullptr) {
    idle_.wait(lock, finished);
    return;
  }
  // A worker that started before the stop may wait for room on the
  // configuration queue, which the ended loop no longer empties: its answers
  // are discarded here so it can finish (its requests have the stop deadline).
  while (!idle_.wait_for(lock, kStopAnswerPoll, finished)) {
    for (ConfigAnswer discarded; configIn_->tryPop(discarded);) {
    }
  }
}

void SubmissionPool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  finishAllLocked(lock);
}

void SubmissionPool::stop() {
  std::vector<std::thread> workers;
  std::deque<PendingProfile> dropping;
  size_t droppedNow = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      droppedNow = profiles_.size();
      dropped_ += droppedNow;
      dropping.swap(profiles_);  // freed outside the lock
      pendingBytes_ = 0;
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

size_t SubmissionPool::pendingProfileBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingBytes_;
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
