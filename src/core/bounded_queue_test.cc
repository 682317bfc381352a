#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/spare_pool.h"

namespace ombrexa {
namespace {

// Order and size against a std::deque through growth and wrap-around: each
// step pushes `push` items one by one (or with pushAll) and then pops `pop`
// (one by one or with popSome).
TEST(BoundedQueue, KeepsOrderThroughGrowthAndWrapAround) {
  struct Step {
    int push;
    int pop;
  };
  const Step steps[] = {{5, 3},  {14, 0}, {0, 10}, {30, 7},  {3, 3},  {11, 40},
                        {40, 0}, {0, 39}, {17, 1}, {23, 39}, {0, 5},  {1, 1}};
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "pushAll/popSome" : "push/tryPop");
    BoundedQueue<std::string> q(40);
    std::deque<std::string> model;
    int next = 0;
    for (const Step& s : steps) {
      std::vector<std::string> batch;
      for (int i = 0; i < s.push; ++i) {
        // Long enough to live on the heap: a lost or doubled move shows.
        std::string item = std::to_string(next++) + std::string(20, '.');
        model.push_back(item);
        if (bulk) {
          batch.push_back(std::move(item));
        } else {
          q.push(std::move(item));
        }
      }
      if (bulk) q.pushAll(batch);
      EXPECT_TRUE(batch.empty());
      ASSERT_EQ(q.size(), model.size());
      std::vector<std::string> got;
      if (bulk) {
        EXPECT_EQ(q.popSome(got, static_cast<size_t>(s.pop)),
                  std::min(model.size(), static_cast<size_t>(s.pop)));
      } else {
        for (std::string item; got.size() < static_cast<size_t>(s.pop) && q.tryPop(item);) {
          got.push_back(item);
        }
      }
      for (const std::string& item : got) {
        ASSERT_FALSE(model.empty());
        EXPECT_EQ(item, model.front());
        model.pop_front();
      }
      EXPECT_EQ(q.size(), model.size());
      EXPECT_EQ(q.empty(), model.empty());
    }
  }
}

// A move assignment that swaps, as std::string's does with heap buffers: the
// moved-from object then holds what the target had.
struct Swapping {
  std::shared_ptr<int> held;
  Swapping() = default;
  explicit Swapping(std::shared_ptr<int> p) : held(std::move(p)) {}
  Swapping(Swapping&&) noexcept = default;
  Swapping& operator=(Swapping&& o) noexcept {
    std::swap(held, o.held);
    return *this;
  }
};

TEST(BoundedQueue, KeepsNothingOfTakenItems) {
  auto pushed = std::make_shared<int>(1);
  auto previous = std::make_shared<int>(2);
  {
    BoundedQueue<Swapping> q(4);
    q.push(Swapping(pushed));
    Swapping out(previous);
    ASSERT_TRUE(q.tryPop(out));
    EXPECT_EQ(out.held, pushed);
    // What `out` held before went into the slot, which was destroyed.
    EXPECT_EQ(previous.use_count(), 1);
    out.held.reset();
    EXPECT_EQ(pushed.use_count(), 1);

    // Items still queued are destroyed with the queue.
    q.push(Swapping(pushed));
    q.push(Swapping(pushed));
    EXPECT_EQ(pushed.use_count(), 3);
  }
  EXPECT_EQ(pushed.use_count(), 1);
}

TEST(BoundedQueue, PushWaitsForRoomAndLosesNothing) {
  constexpr int kItems = 500;
  BoundedQueue<int> q(3);
  std::thread producer([&] {
    std::vector<int> batch;
    for (int i = 0; i < kItems; ++i) {
      batch.push_back(i);
      if (batch.size() == 7) q.pushAll(batch);
    }
    q.pushAll(batch);
  });
  std::vector<int> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < kItems && std::chrono::steady_clock::now() < deadline) {
    EXPECT_LE(q.size(), 3u);
    if (q.popSome(got, 2) == 0) std::this_thread::yield();
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(SparePool, KeepsUpToItsCapacityTrimmedAndHandsThemOut) {
  SparePool<std::string> pool(3, [](std::string& s) { s.clear(); });
  std::vector<std::string> used = {"a", "b"};
  pool.giveBack(used);
  EXPECT_TRUE(used.empty());
  used = {"c", "d", "e"};
  pool.giveBack(used);  // room for one; "d" and "e" are destroyed
  EXPECT_TRUE(used.empty());
  EXPECT_EQ(pool.size(), 3u);

  std::vector<std::string> out = {"x"};
  EXPECT_EQ(pool.take(out, 2), 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "x");
  EXPECT_EQ(out[1], "");  // trimmed
  EXPECT_EQ(pool.take(out, 5), 1u);
  EXPECT_EQ(pool.take(out, 5), 0u);
  EXPECT_EQ(out.size(), 4u);
}

}  // namespace
}  // namespace ombrexa
