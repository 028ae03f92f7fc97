#include "core/threads/events.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace drovanel {

namespace events_detail {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace events_detail

Event::~Event() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void Event::set() {
    std::lock_guard lock(mutex_);
    if (flag_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (descriptor_ >= 0) {
        std::uint64_t one = 1;
        // Cannot fail short of a counter overflow, and the counter is written once.
        [[maybe_unused]] auto written = ::write(descriptor_, &one, sizeof one);
    }
}

void Event::add_wait_descriptors(std::vector<int>& descriptors) const {
    std::lock_guard lock(mutex_);
    if (descriptor_ < 0) {
        // Never read: once written it stays readable, as the event stays set.
        descriptor_ = ::eventfd(is_set() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (descriptor_ < 0) {
            events_detail::throw_errno("eventfd");
        }
    }
    descriptors.push_back(descriptor_);
}

bool wait_for_descriptors(const std::vector<int>& descriptors, const ReadOnlyEvent* event,
                          std::optional<Seconds> timeout) {
    using Clock = std::chrono::steady_clock;
    if (event != nullptr && event->is_set()) {
        return true;
    }
    std::vector<pollfd> polled;
    polled.reserve(descriptors.size() + 2);
    for (int descriptor : descriptors) {
        polled.push_back(pollfd{descriptor, POLLIN, 0});
    }
    if (event != nullptr) {
        std::vector<int> event_descriptors;
        event->add_wait_descriptors(event_descriptors);
        for (int descriptor : event_descriptors) {
            polled.push_back(pollfd{descriptor, POLLIN, 0});
        }
    }
    std::optional<Clock::time_point> deadline;
    if (timeout.has_value()) {
        deadline = Clock::now() + to_steady_duration(*timeout);
    }
    while (true) {
        timespec pause{};
        if (deadline.has_value()) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(*deadline - Clock::now(), Clock::duration::zero()));
            pause = timespec{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
        }
        int ready = ::ppoll(polled.data(), polled.size(), deadline.has_value() ? &pause : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            events_detail::throw_errno("ppoll");
        }
        bool is_event_set = event != nullptr && event->is_set();
        if (ready > 0 || is_event_set || (deadline.has_value() && Clock::now() >= *deadline)) {
            return is_event_set;
        }
    }
}

bool ReadOnlyEvent::wait(std::optional<Seconds> timeout) const {
    if (is_set()) {
        return true;
    }
    return wait_for_descriptors({}, this, timeout);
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

void ShutdownEvent::add_wait_descriptors(std::vector<int>& descriptors) const {
    own_->add_wait_descriptors(descriptors);
    if (parent_ != nullptr) {
        parent_->add_wait_descriptors(descriptors);
    }
}

void CompoundEvent::add_wait_descriptors(std::vector<int>& descriptors) const {
    for (const auto& event : events_) {
        event->add_wait_descriptors(descriptors);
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
