#include "core/primitives/shared_exclusive_lock.hpp"

namespace drovanel {

SharedExclusiveLock::Held::~Held() {
    if (lock_ == nullptr) {
        return;
    }
    if (is_exclusive_) {
        lock_->release_exclusive();
    } else {
        lock_->release_shared();
    }
}

SharedExclusiveLock::Held SharedExclusiveLock::shared_lock() {
    std::unique_lock lock(mutex_);
    ++waiting_sharers_;
    changed_.wait(lock, [this] { return waiting_excluders_ == 0 && !active_excluder_; });
    --waiting_sharers_;
    ++active_sharers_;
    return Held(*this, false);
}

SharedExclusiveLock::Held SharedExclusiveLock::exclusive_lock() {
    std::unique_lock lock(mutex_);
    ++waiting_excluders_;
    changed_.wait(lock, [this] { return !active_excluder_ && active_sharers_ == 0; });
    active_excluder_ = true;
    --waiting_excluders_;
    return Held(*this, true);
}

void SharedExclusiveLock::release_shared() {
    bool is_last = false;
    {
        std::lock_guard lock(mutex_);
        is_last = --active_sharers_ == 0;
    }
    if (is_last) {
        changed_.notify_all();
    }
}

void SharedExclusiveLock::release_exclusive() {
    {
        std::lock_guard lock(mutex_);
        active_excluder_ = false;
    }
    changed_.notify_all();
}

int SharedExclusiveLock::active_sharers() const {
    std::lock_guard lock(mutex_);
    return active_sharers_;
}

int SharedExclusiveLock::waiting_sharers() const {
    std::lock_guard lock(mutex_);
    return waiting_sharers_;
}

int SharedExclusiveLock::waiting_excluders() const {
    std::lock_guard lock(mutex_);
    return waiting_excluders_;
}

bool SharedExclusiveLock::has_active_excluder() const {
    std::lock_guard lock(mutex_);
    return active_excluder_;
}

}  // namespace drovanel
