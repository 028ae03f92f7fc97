#pragma once

// A lock with a shared and an exclusive side that prefers excluders: once an excluder waits, new
// sharers wait behind it. (std::shared_mutex gives no such promise.) Not re-entrant: a holder of
// either side must not ask for either side again.
//
//   {
//       auto held = lock.shared_lock();     // any number at once
//       ...
//   }
//   auto held = lock.exclusive_lock();      // alone, once no sharer and no excluder is active

#include <condition_variable>
#include <mutex>

namespace drovanel {

class SharedExclusiveLock {
  public:
    // Holds one side until destroyed.
    class [[nodiscard]] Held {
      public:
        Held(Held&& other) noexcept : lock_(other.lock_), is_exclusive_(other.is_exclusive_) {
            other.lock_ = nullptr;
        }
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

      private:
        friend class SharedExclusiveLock;
        Held(SharedExclusiveLock& lock, bool is_exclusive) : lock_(&lock), is_exclusive_(is_exclusive) {}

        SharedExclusiveLock* lock_;
        bool is_exclusive_;
    };

    SharedExclusiveLock() = default;
    SharedExclusiveLock(const SharedExclusiveLock&) = delete;
    SharedExclusiveLock& operator=(const SharedExclusiveLock&) = delete;

    // Granted only while no excluder is active or waiting.
    Held shared_lock();
    // Granted once no sharer and no other excluder is active.
    Held exclusive_lock();

    // For diagnostics (and tests that must know who waits without sleeping).
    int active_sharers() const;
    int waiting_sharers() const;
    int waiting_excluders() const;
    bool has_active_excluder() const;

  private:
    void release_shared();
    void release_exclusive();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int active_sharers_ = 0;
    bool active_excluder_ = false;
    int waiting_excluders_ = 0;
    int waiting_sharers_ = 0;
};

}  // namespace drovanel
