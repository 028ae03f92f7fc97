#include "core/async/utilities.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/threads/events.hpp"

namespace drovanel::async_detail {

struct LimitedConcurrency {
    std::vector<boost::asio::awaitable<void>> ops;
    std::size_t next = 0;
};

// Takes the next operation until none is left.
boost::asio::awaitable<void> run_ops_in_turn(std::shared_ptr<LimitedConcurrency> state) {
    while (state->next < state->ops.size()) {
        auto op = std::move(state->ops[state->next++]);
        co_await std::move(op);
    }
}

boost::asio::awaitable<void> run_with_timeout(boost::asio::awaitable<void> op,
                                              std::chrono::duration<double> timeout) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, to_steady_duration(timeout));
    auto [order, failure, timer_error] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const bool is_cancelled_from_outside = cancellation.cancelled() != boost::asio::cancellation_type::none;
    const bool has_timed_out = order[0] == 1 && !timer_error && !is_cancelled_from_outside;
    if (has_timed_out && (failure == nullptr || !is_cancellation(failure))) {
        // The operation ended on its own while the time-out was being delivered.
        if (failure != nullptr) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (has_timed_out) {
        throw TimeoutError(fmt::format("Timed out after {} seconds", timeout.count()));
    }
    if (failure != nullptr) {
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> run_with_limited_concurrency(std::vector<boost::asio::awaitable<void>> ops,
                                                          std::size_t n) {
    if (n == 0) {
        throw ValueError("gather_with_limited_concurrency needs a limit of at least 1");
    }
    if (ops.empty()) {
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    const std::size_t runner_count = std::min(n, ops.size());
    auto state = std::make_shared<LimitedConcurrency>(LimitedConcurrency{.ops = std::move(ops)});
    using Runner = decltype(boost::asio::co_spawn(executor, run_ops_in_turn(state), boost::asio::deferred));
    std::vector<Runner> runners;
    runners.reserve(runner_count);
    for (std::size_t i = 0; i < runner_count; ++i) {
        runners.push_back(boost::asio::co_spawn(executor, run_ops_in_turn(state), boost::asio::deferred));
    }
    auto [order, failures] =
        co_await boost::asio::experimental::make_parallel_group(std::move(runners))
            .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::use_awaitable);
    // The first failure to arrive is the cause; the others are the cancellations it brought about.
    for (const auto index : order) {
        if (failures[index] != nullptr) {
            std::rethrow_exception(failures[index]);
        }
    }
}

// Runs on the worker thread.
boost::asio::awaitable<void> run_job(std::function<void()> job) {
    job();
    co_return;
}

boost::asio::awaitable<void> run_in_worker(std::function<void()> job) {
    auto& loop = AsyncLoop::current_or_throw();
    co_await boost::asio::co_spawn(loop.worker_context(), run_job(std::move(job)),
                                   boost::asio::use_awaitable);
}

}  // namespace drovanel::async_detail
