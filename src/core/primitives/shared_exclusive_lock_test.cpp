#include "core/primitives/shared_exclusive_lock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {

namespace shared_exclusive_lock_test_detail {

// Spins (no sleeping) until `condition` holds; false after ten seconds.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class Journal {
  public:
    void record(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::size_t position(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::find(entries_.begin(), entries_.end(), entry) -
                                        entries_.begin());
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

}  // namespace shared_exclusive_lock_test_detail

namespace selt = shared_exclusive_lock_test_detail;

TEST(SharedExclusiveLock, AWaitingExcluderKeepsLaterSharersOut) {
    SharedExclusiveLock lock;
    selt::Journal journal;

    std::latch sharers_in(2);
    std::latch release_sharers(1);
    auto sharer = [&](const std::string& name) {
        auto held = lock.shared_lock();
        journal.record(name + " in");
        sharers_in.count_down();
        release_sharers.wait();
        journal.record(name + " out");
    };
    std::thread first(sharer, "first");
    std::thread second(sharer, "second");
    sharers_in.wait();  // both hold it at once
    EXPECT_EQ(lock.active_sharers(), 2);

    std::latch excluder_in(1);
    std::latch release_excluder(1);
    std::thread excluder([&] {
        auto held = lock.exclusive_lock();
        journal.record("excluder in");
        excluder_in.count_down();
        release_excluder.wait();
        journal.record("excluder out");
    });
    ASSERT_TRUE(selt::eventually([&] { return lock.waiting_excluders() == 1; }));

    std::thread late([&] {
        auto held = lock.shared_lock();
        journal.record("late in");
    });
    // The late sharer waits although only sharers hold the lock.
    ASSERT_TRUE(selt::eventually([&] { return lock.waiting_sharers() == 1; }));
    EXPECT_EQ(lock.active_sharers(), 2);

    release_sharers.count_down();
    first.join();
    second.join();
    excluder_in.wait();
    EXPECT_TRUE(lock.has_active_excluder());
    EXPECT_EQ(lock.waiting_sharers(), 1);
    release_excluder.count_down();
    excluder.join();
    late.join();

    EXPECT_GT(journal.position("excluder in"), journal.position("first out"));
    EXPECT_GT(journal.position("excluder in"), journal.position("second out"));
    EXPECT_GT(journal.position("late in"), journal.position("excluder out"));
    EXPECT_EQ(journal.size(), 7u);
}

TEST(SharedExclusiveLock, AnExcluderIsAlwaysAlone) {
    SharedExclusiveLock lock;
    std::atomic<int> excluders{0};
    std::atomic<int> sharers{0};
    std::atomic<bool> is_overlap_seen{false};
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        bool is_excluder = i % 2 == 0;
        threads.emplace_back([&, is_excluder] {
            start.arrive_and_wait();
            for (int round = 0; round < 500; ++round) {
                if (is_excluder) {
                    auto held = lock.exclusive_lock();
                    if (excluders.fetch_add(1) != 0 || sharers.load() != 0) {
                        is_overlap_seen = true;
                    }
                    excluders.fetch_sub(1);
                } else {
                    auto held = lock.shared_lock();
                    sharers.fetch_add(1);
                    if (excluders.load() != 0) {
                        is_overlap_seen = true;
                    }
                    sharers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(is_overlap_seen);
}

}  // namespace drovanel
