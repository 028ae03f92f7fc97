#pragma once

// When an event last passed, for the events seen lately: lets a repeated event through at most once
// per interval. At most `max_items` events are remembered; the one seen longest ago goes first.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace drovanel {

template <class Event, class Time = std::chrono::steady_clock::time_point, class Hash = std::hash<Event>>
class DebounceCache {
  public:
    using Interval = decltype(std::declval<Time>() - std::declval<Time>());

    explicit DebounceCache(Interval interval, std::size_t max_items = 1024)
        : interval_(interval), max_items_(max_items) {}

    // False, leaving its time as it was, when the event passed less than the interval before
    // `timestamp`; otherwise remembers it (`add`) and lets it through.
    bool debounce(const Event& event, Time timestamp) {
        if (const auto found = index_.find(event); found != index_.end()) {
            if (timestamp - found->second->second < interval_) return false;
        }
        add(event, timestamp);
        return true;
    }

    // The event becomes the newest with this time; a new one first evicts the oldest when full.
    void add(const Event& event, Time timestamp) {
        if (const auto found = index_.find(event); found != index_.end()) {
            found->second->second = timestamp;
            order_.splice(order_.end(), order_, found->second);
            return;
        }
        if (max_items_ > 0 && order_.size() >= max_items_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        order_.emplace_back(event, timestamp);
        index_.emplace(event, std::prev(order_.end()));
    }

    std::optional<Time> get(const Event& event) const {
        const auto found = index_.find(event);
        if (found == index_.end()) return std::nullopt;
        return found->second->second;
    }

    std::size_t size() const { return order_.size(); }

  private:
    using Entries = std::list<std::pair<Event, Time>>;

    Interval interval_;
    std::size_t max_items_;
    Entries order_;  // oldest first
    std::unordered_map<Event, typename Entries::iterator, Hash> index_;
};

}  // namespace drovanel
