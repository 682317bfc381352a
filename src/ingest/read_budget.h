// One byte budget shared by all stream-socket connections for the bytes of
// their unfinished messages. A connection reserves room before each read and
// keeps what it read until its message is handled; when the budget is spent,
// reading pauses (the kernel's socket buffers then push back on the clients)
// instead of the daemon's memory growing. The oldest connection that holds
// bytes may always read on, so a few large messages that together exceed the
// budget still complete one after another instead of all waiting for their
// deadline: the bytes held are therefore at most the budget plus one message.
// Any thread; all state is behind one mutex. Resume callbacks run outside the
// lock, on the thread that released bytes, and must only post work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace ombrexa {

class ReadBudget {
 public:
  explicit ReadBudget(size_t limitBytes) : limit_(limitBytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Reserves `n` more bytes for connection `id` (ids grow with accept order).
  // True when granted. Otherwise `resume` is kept and called once bytes are
  // released (the connection then asks again), and the pause is counted.
  bool reserve(uint64_t id, size_t n, std::function<void()> resume);

  // As reserve() when the bytes fit; otherwise false without waiting or
  // counting a pause (a first try before the connection has a way to wait).
  bool tryReserve(uint64_t id, size_t n);

  // Gives back `n` of the bytes connection `id` holds (a read that filled
  // less than it reserved). Does not wake waiters: only release() frees room
  // for a finished message.
  void giveBack(uint64_t id, size_t n);

  // Connection `id` is done: all it holds is released, a pending resume of
  // its own is dropped, and every waiting connection is resumed.
  void release(uint64_t id);

  // As release() without resuming anyone (teardown of a connection whose
  // handlers no longer run).
  void forget(uint64_t id);

  // Drops every waiting resume (server teardown).
  void clearWaiters();

  size_t used() const;
  size_t waiting() const;
  size_t limit() const { return limit_; }

 private:
  bool grantLocked(uint64_t id, size_t n);
  void resumeAllUnlocked(std::map<uint64_t, std::function<void()>>& waiters);

  const size_t limit_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  std::map<uint64_t, size_t> held_;                     // id -> bytes, only ids holding > 0
  std::map<uint64_t, std::function<void()>> waiters_;  // id -> resume
};

}  // namespace ombrexa
