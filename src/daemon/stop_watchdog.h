// The safety net of a stop: a thread that runs `expire` when the stop has not
// finished within its limit (something other than the backend held it; the
// backend's requests have a deadline of their own), so the process never
// outlives the stop bound. Made and destroyed on the stopping thread; the
// destructor disarms the watchdog and joins its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace ombrexa {

class StopWatchdog {
 public:
  StopWatchdog(std::chrono::steady_clock::duration limit, std::function<void()> expire)
      : thread_([this, deadline = std::chrono::steady_clock::now() + limit,
                 expire = std::move(expire)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
          lock.unlock();
          expire();
        }) {}

  ~StopWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the members above exist
};

}  // namespace ombrexa
