#include "core/threads/events.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace drovanel {

namespace events_detail {

struct Waiters {
    std::mutex mutex;
    std::condition_variable changed;
};

Waiters& waiters() {
    static Waiters instance;
    return instance;
}

}  // namespace events_detail

void ReadOnlyEvent::raise_flag(std::atomic<bool>& flag) {
    auto& waiters = events_detail::waiters();
    {
        std::lock_guard lock(waiters.mutex);
        if (flag.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
    }
    waiters.changed.notify_all();
}

bool ReadOnlyEvent::wait(std::optional<Seconds> timeout) const {
    if (is_set()) {
        return true;
    }
    auto& waiters = events_detail::waiters();
    std::unique_lock lock(waiters.mutex);
    auto is_done = [this] { return is_set(); };
    // Beyond a few decades a time-out means "for ever" (and would overflow the clock).
    if (!timeout.has_value() || *timeout > Seconds(1e9)) {
        waiters.changed.wait(lock, is_done);
        return true;
    }
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(*timeout, Seconds(0)));
    return waiters.changed.wait_until(lock, deadline, is_done);
}

std::shared_ptr<ShutdownEvent> ShutdownEvent::build_root() {
    return std::shared_ptr<ShutdownEvent>(new ShutdownEvent(nullptr, std::make_shared<Event>()));
}

std::shared_ptr<ShutdownEvent> ShutdownEvent::from_parent(std::shared_ptr<const ShutdownEvent> parent,
                                                          std::shared_ptr<MutableEvent> own) {
    if (own == nullptr) {
        own = std::make_shared<Event>();
    }
    return std::shared_ptr<ShutdownEvent>(new ShutdownEvent(std::move(parent), std::move(own)));
}

CompoundEvent::CompoundEvent(std::vector<std::shared_ptr<const ReadOnlyEvent>> events)
    : events_(std::move(events)) {
    if (events_.empty()) {
        throw std::invalid_argument("CompoundEvent needs at least one event");
    }
}

bool CompoundEvent::is_set() const {
    for (const auto& event : events_) {
        if (event->is_set()) {
            return true;
        }
    }
    return false;
}

}  // namespace drovanel
