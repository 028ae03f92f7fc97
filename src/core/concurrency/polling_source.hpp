#pragma once

// A thread that polls a callback at a fixed interval and queues each new value: a value equal to
// the one queued last, or no value, is dropped.
//
//   StopGapBackgroundPollingStreamSource<GitStatus> source(read_status, queue, Seconds(1), group);
//   source.thread_polling_into_queue([&] { stream(queue); });
//
// The poll loop stops when `stop()` is called and also when the group shuts down.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/threads/blocking_queue.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

// How long `stop()` waits for a poll in progress before it logs and gives up waiting.
inline constexpr Seconds kPollingThreadStopTimeout{10.0};

template <class T>
class StopGapBackgroundPollingStreamSource {
  public:
    StopGapBackgroundPollingStreamSource(std::function<std::optional<T>()> polling_callback,
                                         std::shared_ptr<BlockingQueue<T>> output_queue,
                                         Seconds check_interval_in_seconds,
                                         ConcurrencyGroup& concurrency_group)
        : state_(std::make_shared<State>(State{
              .polling_callback = std::move(polling_callback),
              .output_queue = std::move(output_queue),
              .check_interval_in_seconds = check_interval_in_seconds,
              .last_seen = std::nullopt,
              .stop_event = ShutdownEvent::from_parent(concurrency_group.shutdown_event()),
          })),
          thread_(std::make_shared<ObservableThread>([state = state_] { poll_into_queue(*state); },
                                                     ObservableThreadOptions{
                                                         .target_name = "thread_polling_into_queue",
                                                     })),
          concurrency_group_(concurrency_group) {}

    // Ends the loop (without waiting: the group joins its strands).
    ~StopGapBackgroundPollingStreamSource() { state_->stop_event->set(); }
    StopGapBackgroundPollingStreamSource(const StopGapBackgroundPollingStreamSource&) = delete;
    StopGapBackgroundPollingStreamSource& operator=(const StopGapBackgroundPollingStreamSource&) = delete;

    // Starts the loop as a checked strand of the group. Guarded.
    void start() { concurrency_group_.start_thread(thread_, true); }

    // Ends the loop without waiting for a poll in progress: stopping many sources, ask each first.
    void request_stop() { state_->stop_event->set(); }

    // Ends the loop and waits for it (at most kPollingThreadStopTimeout); rethrows its failure.
    void stop() {
        request_stop();
        if (!thread_->is_started()) {
            return;
        }
        thread_->join(kPollingThreadStopTimeout);
        if (thread_->is_alive()) {
            log::error("Polling thread did not shut down in time.");
        }
    }

    // `start()`, `body`, then `stop()` however the body ended. When the body fails, its failure
    // leaves (a failure of the loop was logged by the thread and fails the group).
    template <class Body>
    decltype(auto) thread_polling_into_queue(Body&& body) {
        start();
        using Result = std::invoke_result_t<Body&>;
        if constexpr (std::is_void_v<Result>) {
            try {
                body();
            } catch (...) {
                stop_after_failure();
                throw;
            }
            stop();
        } else {
            std::optional<std::remove_cvref_t<Result>> result;
            try {
                result.emplace(body());
            } catch (...) {
                stop_after_failure();
                throw;
            }
            stop();
            return std::remove_cvref_t<Result>(std::move(*result));
        }
    }

    const std::shared_ptr<ObservableThread>& thread() const { return thread_; }

  private:
    struct State {
        std::function<std::optional<T>()> polling_callback;
        std::shared_ptr<BlockingQueue<T>> output_queue;
        Seconds check_interval_in_seconds;
        std::optional<T> last_seen;  // touched by the polling thread only
        std::shared_ptr<ShutdownEvent> stop_event;
    };

    void stop_after_failure() noexcept {
        try {
            stop();
        } catch (...) {  // NOLINT(bugprone-empty-catch): logged by the thread, and it fails the group
        }
    }

    static void poll_into_queue(State& state) {
        while (!state.stop_event->wait(state.check_interval_in_seconds)) {
            std::optional<T> value = state.polling_callback();
            if (value.has_value() && value != state.last_seen) {
                state.output_queue->put(*value);
                state.last_seen = std::move(value);
            }
        }
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<ObservableThread> thread_;
    ConcurrencyGroup& concurrency_group_;
};

}  // namespace drovanel
