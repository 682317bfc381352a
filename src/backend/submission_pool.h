// A fixed set of worker threads that run the submissions the monitor loop hands
// over, so a slow or unreachable backend never holds up the loop and a burst of
// traces never starts a burst of threads. post*() are called by the monitor loop
// (any thread is fine) and return at once; drain() and stop() may be called from
// any thread, including a worker's own (the crash guard's shutdown runs there).
// The pool owns what is posted until the submission has finished with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "aggregate/report.h"
#include "backend/config_response.h"
#include "core/records.h"

namespace ombrexa {

// Workers of the daemon's pool: a report and a few single traces can be in flight
// at once while one request waits on a slow backend; more threads would only
// queue up on the same backend connection pool.
inline constexpr size_t kSubmissionWorkers = 4;

// Single traces waiting for a worker beyond which the oldest waiting one is
// dropped. Far above the backend's usual rate limit (60 per interval): traces
// beyond the limit would be dropped by the rate limit anyway. When the backend
// raises the limit above this bound, the bound follows it (max of the two).
inline constexpr size_t kMaxPendingProfiles = 1000;

// Bytes (in memory, profileMemoryBytes) of all single traces waiting for a
// worker, beyond which the oldest waiting ones are dropped: the count bound
// alone let a hung backend hold a thousand traces of any size (1.2 GiB for 40
// of 20 MiB). Ordinary traces take a few KB to a few hundred KB, so 64 MiB is
// hundreds of them and only a flood of huge traces reaches it; with the few in
// flight on the workers, a hung backend costs well under 512 MiB. The newest
// trace is always kept, so one larger than the bound still waits alone (the
// socket's per-message cap bounds it).
inline constexpr size_t kMaxPendingProfileBytes = size_t{64} << 20;

// What `profile` holds in memory: its own size, the heap blocks of its strings,
// lists and maps (node headers included). Cheap (one walk, nothing encoded) and
// close to what the allocator really holds for it.
size_t profileMemoryBytes(const Profile& profile);

class SubmissionPool {
 public:
  // `configIn` receives the answers of aggregation submissions (may be null).
  // `maxPendingBytes` is the byte bound of waiting single traces (tests lower it).
  explicit SubmissionPool(ConfigQueue* configIn, size_t workers = kSubmissionWorkers,
                          size_t maxPendingBytes = kMaxPendingProfileBytes);
  // stop().
  ~SubmissionPool();
  SubmissionPool(const SubmissionPool&) = delete;
  SubmissionPool& operator=(const SubmissionPool&) = delete;

  // Queues an aggregation submission; never dropped. Marks the submission as
  // started at once on the caller's thread (talkedHomeYet = 1,
  // requestsThisMinute = 0), so the monitor loop's early-report rule stops with
  // this very call, not when a worker gets to it. Aggregations run before
  // waiting single traces. After stop() it runs on the caller's thread
  // and its answer is not queued.
  void postAggregations(AggregatedMeasurementsMap&& report);

  // Queues a single-trace submission; then, while more than the count bound or
  // more than maxPendingBytes are waiting, drops the oldest waiting trace (one
  // debug line per post that dropped, counted in selfMetrics by bound). After
  // stop() the trace itself is dropped.
  void postProfile(Profile&& profile);

  // Waits until everything posted so far has finished (the caller's own task
  // excluded when called from a worker). The caller runs waiting tasks itself
  // meanwhile, so a call from a worker cannot wait on its own queue.
  void drain();

  // Drops the single traces still waiting, runs the waiting aggregations (on
  // the caller's thread, their answers no longer queued), waits for work in
  // flight and ends the workers. Call it once the monitor loop has ended: a
  // worker waiting for room on the configuration queue is freed by discarding
  // what that queue holds.
  // Idempotent. Called from a worker, that worker is detached instead of
  // joined: only the crash path does this, and the process ends after it.
  void stop();

  // Single traces dropped by postProfile and stop() since the pool was made.
  size_t droppedProfiles() const;
  // Bytes of the single traces waiting for a worker now.
  size_t pendingProfileBytes() const;

 private:
  // A task taken off the queues: a report or a single trace.
  struct Task {
    std::optional<AggregatedMeasurementsMap> report;
    std::optional<Profile> profile;
  };
  struct PendingProfile {
    Profile profile;
    size_t bytes;  // profileMemoryBytes when posted
  };

  void workerLoop();
  // Takes the next task (aggregations first) and counts it as running.
  std::optional<Task> takeLocked();
  // Runs a task taken with takeLocked; `lock` is released meanwhile.
  void runUnlocked(Task task, std::unique_lock<std::mutex>& lock);
  // Runs waiting tasks on this thread, then waits for those of other threads.
  void finishAllLocked(std::unique_lock<std::mutex>& lock);
  bool onWorkerThread() const;

  ConfigQueue* configIn_;
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;               // a task was queued, or stopping_
  std::condition_variable idle_;                        // a task finished
  std::deque<AggregatedMeasurementsMap> aggregations_;  // guarded by mutex_
  std::deque<PendingProfile> profiles_;                 // guarded by mutex_
  size_t pendingBytes_ = 0;                             // guarded by mutex_: sum of profiles_ bytes
  const size_t maxPendingBytes_;
  size_t running_ = 0;                                  // guarded by mutex_
  size_t dropped_ = 0;                                  // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::vector<std::thread> workers_;                    // guarded by mutex_
};

}  // namespace ombrexa
