#pragma once

// Small asynchronous utilities.
//
//   auto fetch_quickly = with_timeout(fetch, 5s);              // TimeoutError after 5 s
//   std::vector<int> sizes = co_await gather_with_limited_concurrency(std::move(ops), 4);
//   auto hash = make_async(hash_file);                         // runs on a worker thread
//   std::string digest = co_await hash(path);
//   int code = wrapped_event_loop_run(serve());                // main coroutine on a new loop

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/stackframe_server.hpp"
#include "core/async/task.hpp"

namespace drovanel {

// The time-out error of asynchronous operations.
class TimeoutError : public Error {
  public:
    using Error::Error;
};

namespace async_detail {

// Runs `op` and a timer side by side; a timer that fires first cancels `op`, waits for it to end and
// throws TimeoutError.
boost::asio::awaitable<void> run_with_timeout(boost::asio::awaitable<void> op,
                                              std::chrono::duration<double> timeout);
// Runs at most `n` of `ops` at once; the first failure cancels the others, waits for them and leaves.
boost::asio::awaitable<void> run_with_limited_concurrency(std::vector<boost::asio::awaitable<void>> ops,
                                                          std::size_t n);
// Runs `job` on a worker thread of the current loop and resumes on the loop when it is done.
boost::asio::awaitable<void> run_in_worker(std::function<void()> job);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op,
                                          std::optional<StoredResult<T>>& result) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        result.emplace();
    } else {
        result.emplace(co_await std::move(op));
    }
}

}  // namespace async_detail

// `op`, cancelled when it takes longer than `timeout`, which then fails with TimeoutError.
template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::duration<double> timeout) {
    std::optional<async_detail::StoredResult<T>> result;
    co_await async_detail::run_with_timeout(async_detail::store_result(std::move(op), result), timeout);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*result);
    }
}

namespace async_detail {

template <class F, class... Args>
auto call_with_timeout(F func, std::chrono::duration<double> timeout, Args... args)
    -> std::invoke_result_t<F&, Args&...> {
    // `func` and the arguments live in this frame for as long as the call runs.
    co_return co_await with_timeout(std::invoke(func, args...), timeout);
}

}  // namespace async_detail

// Wraps an asynchronous function so that each call is limited to `timeout_secs`.
template <class F>
auto with_timeout(F func, std::chrono::duration<double> timeout_secs) {
    return [func = std::move(func), timeout_secs](auto... args) {
        return async_detail::call_with_timeout(func, timeout_secs, std::move(args)...);
    };
}

template <class T>
using GatherResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Awaits every operation, at most `n` at once, and gives the results in input order. The first failure
// cancels the others, waits for them to end and leaves. `n` must be positive (ValueError).
template <class T>
boost::asio::awaitable<GatherResult<T>> gather_with_limited_concurrency(
    std::vector<boost::asio::awaitable<T>> coros, std::size_t n) {
    std::vector<std::optional<async_detail::StoredResult<T>>> results(coros.size());
    std::vector<boost::asio::awaitable<void>> ops;
    ops.reserve(coros.size());
    for (std::size_t i = 0; i < coros.size(); ++i) {
        ops.push_back(async_detail::store_result(std::move(coros[i]), results[i]));
    }
    co_await async_detail::run_with_limited_concurrency(std::move(ops), n);
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(results.size());
        for (auto& result : results) {
            values.push_back(std::move(*result));
        }
        co_return values;
    }
}

namespace async_detail {

template <class F, class... Args>
auto call_in_worker(F func, Args... args) -> boost::asio::awaitable<std::invoke_result_t<F&, Args&...>> {
    using Result = std::invoke_result_t<F&, Args&...>;
    std::optional<StoredResult<Result>> result;
    co_await run_in_worker([&] {
        if constexpr (std::is_void_v<Result>) {
            std::invoke(func, args...);
            result.emplace();
        } else {
            result.emplace(std::invoke(func, args...));
        }
    });
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*result);
    }
}

}  // namespace async_detail

// Wraps a blocking function into an asynchronous one that runs each call on a worker thread of the
// calling loop (its arguments are copied).
template <class F>
auto make_async(F func) {
    return [func = std::move(func)](auto... args) {
        return async_detail::call_in_worker(func, std::move(args)...);
    };
}

// Starts the diagnostics server (once per process), then runs `main` to completion on a new loop on
// this thread, registered for diagnostics while it runs, and returns its result.
template <class T>
T wrapped_event_loop_run(boost::asio::awaitable<T> main) {
    run_async_stackframe_server();
    AsyncLoop loop;
    loop.register_for_diagnostics();
    return run_until_complete(loop, std::move(main));
}

}  // namespace drovanel
