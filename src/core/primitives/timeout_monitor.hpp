#pragma once

// A watchdog around a block: when the block runs longer than the time-out, a monitor thread (a
// checked strand of the given group) calls the handler while the block goes on; the block is never
// interrupted. The handler's failure is thrown when the block ends (and, the monitor being checked,
// fails the group).
//
//   timeout_monitor(group, 30s, [&] { copy_repository(); });                 // TimeoutException after
//   timeout_monitor(group, 30s, [&](Seconds) { warn_user(); }, [&] { copy_repository(); });

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

// "Timeout of 30s exceeded".
class TimeoutException : public ExpectedError {
  public:
    explicit TimeoutException(Seconds timeout);

    Seconds timeout() const { return timeout_; }
    // Keeps the failure of the watched block as the cause (unless one is already kept).
    void set_block_failure(std::exception_ptr failure) {
        if (cause() == nullptr) {
            set_cause(std::move(failure));
        }
    }

  private:
    Seconds timeout_;
};

using TimeoutHandler = std::function<void(Seconds timeout)>;

// The default handler: throws TimeoutException.
[[noreturn]] void raise_timeout_exception(Seconds timeout);

namespace timeout_monitor_detail {

class Monitor {
  public:
    // Starts the monitor thread in `group` (guarded: a failed group refuses it).
    Monitor(ConcurrencyGroup& group, Seconds timeout, TimeoutHandler on_timeout);

    // Stops watching and waits for the monitor. Throws the handler's failure, keeping the block's
    // failure as its cause when it is a TimeoutException; else throws the block's failure, if any.
    // A termination request of the block always wins.
    void finish(const std::exception_ptr& block_failure);

  private:
    std::shared_ptr<Event> finished_;
    std::shared_ptr<ObservableThread> thread_;
};

}  // namespace timeout_monitor_detail

template <class Body>
decltype(auto) timeout_monitor(ConcurrencyGroup& group, Seconds timeout, TimeoutHandler on_timeout,
                               Body&& body) {
    timeout_monitor_detail::Monitor monitor(group, timeout, std::move(on_timeout));
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            monitor.finish(std::current_exception());
            throw;  // not reached: finish throws when given a failure
        }
        monitor.finish(nullptr);
    } else {
        std::optional<std::remove_cvref_t<Result>> result;
        try {
            result.emplace(body());
        } catch (...) {
            monitor.finish(std::current_exception());
            throw;  // not reached: finish throws when given a failure
        }
        monitor.finish(nullptr);
        return std::remove_cvref_t<Result>(std::move(*result));
    }
}

template <class Body>
decltype(auto) timeout_monitor(ConcurrencyGroup& group, Seconds timeout, Body&& body) {
    return timeout_monitor(group, timeout, raise_timeout_exception, std::forward<Body>(body));
}

}  // namespace drovanel
