#pragma once

// Stop signals. Work is stopped by setting an event that the worker watches, never by force.
//
// Waiting never polls: every plain event can lend a descriptor (an eventfd, made on first use) that
// becomes readable when it is set and stays so. A node of a tree or a compound event waits on the
// descriptors of the events it depends on, and a runner can sleep in one `ppoll` on its own
// descriptors and its stop event together.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace drovanel {

// Time-outs and grace periods, in seconds (fractions allowed: `500ms` converts implicitly).
using Seconds = std::chrono::duration<double>;

// A wait in the steady clock's units: negative waits are zero, and waits beyond about 31 years are
// cut to that, so a huge time-out never overflows into one that has already passed.
inline std::chrono::steady_clock::duration to_steady_duration(Seconds seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::clamp(seconds, Seconds(0), Seconds(1e9)));
}

// Anything that can be read and waited on.
class ReadOnlyEvent {
  public:
    virtual ~ReadOnlyEvent() = default;
    virtual bool is_set() const = 0;
    // Blocks until the event is set or `timeout` has passed (none: for ever); returns `is_set()`.
    bool wait(std::optional<Seconds> timeout = std::nullopt) const;
    // Adds descriptors of which at least one is readable once the event is set, and stays readable.
    // They belong to the event: the caller only polls them, while it holds the event.
    virtual void add_wait_descriptors(std::vector<int>& descriptors) const = 0;
};

// Anything that can also be set. Once set, an event stays set.
class MutableEvent : public ReadOnlyEvent {
  public:
    virtual void set() = 0;
};

// A plain settable flag.
class Event final : public MutableEvent {
  public:
    Event() = default;
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool is_set() const override { return flag_.load(std::memory_order_acquire); }
    void set() override;
    void add_wait_descriptors(std::vector<int>& descriptors) const override;

  private:
    std::atomic<bool> flag_{false};
    // Guards the descriptor's creation against a concurrent `set`.
    mutable std::mutex mutex_;
    mutable int descriptor_ = -1;
};

// Sleeps until one of `descriptors` is readable, `event` (when given) is set, or `timeout` has passed
// (none: for ever). Returns whether the event is set (false without one).
bool wait_for_descriptors(const std::vector<int>& descriptors, const ReadOnlyEvent* event,
                          std::optional<Seconds> timeout);

// A node of a tree of stop signals: set when its own event is set or when any ancestor is set.
class ShutdownEvent final : public MutableEvent {
  public:
    static std::shared_ptr<ShutdownEvent> build_root();
    // `own` is the node's own event: a caller's event makes this node set whenever that event is,
    // and setting this node sets that event. None: a fresh plain event.
    static std::shared_ptr<ShutdownEvent> from_parent(std::shared_ptr<const ShutdownEvent> parent,
                                                      std::shared_ptr<MutableEvent> own = nullptr);

    bool is_set() const override { return own_->is_set() || (parent_ != nullptr && parent_->is_set()); }
    // Sets the own event only; ancestors are untouched.
    void set() override { own_->set(); }
    void add_wait_descriptors(std::vector<int>& descriptors) const override;

  private:
    ShutdownEvent(std::shared_ptr<const ShutdownEvent> parent, std::shared_ptr<MutableEvent> own)
        : parent_(std::move(parent)), own_(std::move(own)) {}

    std::shared_ptr<const ShutdownEvent> parent_;
    std::shared_ptr<MutableEvent> own_;
};

// Set as soon as any of its members is set. Cannot be set itself.
class CompoundEvent final : public ReadOnlyEvent {
  public:
    // `events` must not be empty.
    explicit CompoundEvent(std::vector<std::shared_ptr<const ReadOnlyEvent>> events);

    bool is_set() const override;
    void add_wait_descriptors(std::vector<int>& descriptors) const override;
    const std::vector<std::shared_ptr<const ReadOnlyEvent>>& events() const { return events_; }

  private:
    std::vector<std::shared_ptr<const ReadOnlyEvent>> events_;
};

// Runs `body` and reports how it ended: `callback(nullptr)` after a normal end, `callback(failure)`
// when a failure (termination requests included) leaves it. The body's failure is what leaves, even
// when the callback fails as well. Returns what `body` returns.
template <class Body>
decltype(auto) call_on_exit(const std::function<void(std::exception_ptr)>& callback, Body&& body) {
    using Result = std::invoke_result_t<Body&>;
    auto on_failure = [&callback] {
        std::exception_ptr failure = std::current_exception();
        try {
            callback(failure);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the body's failure wins
        }
    };
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            on_failure();
            throw;
        }
        callback(nullptr);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(body());
        } catch (...) {
            on_failure();
            throw;
        }
        callback(nullptr);
        return Result(std::move(*result));
    }
}

}  // namespace drovanel
