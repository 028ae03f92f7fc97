#pragma once

// A worker pool whose workers are checked strands of a concurrency group, so that the group's exit
// joins them within its deadline. Work items go through one shared queue; their failures land in
// their futures, never in the workers.
//
//   ObservableThreadPoolExecutor pool(group, {.max_workers = 4});
//   pool.run([&](ObservableThreadPoolExecutor& workers) {
//       auto sizes = workers.map([](const Image& image) { return inspect(image); }, images);
//   });

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/utils/scope.hpp"

namespace drovanel {

// The default size of a worker pool: the processor count plus 4, at most 32. The one place it is
// computed, for every pool of the process.
std::size_t default_worker_count();

struct ThreadPoolOptions {
    // None: `default_worker_count()`.
    std::optional<std::size_t> max_workers;
    // Workers are named "<prefix>_<n>". None: "ObservableThreadPoolExecutor-<k>", k numbering the
    // pools of the process.
    std::optional<std::string> thread_name_prefix;
    // Runs first on every worker (bind its arguments into it). Its failure breaks the pool.
    std::function<void()> initializer;
};

// A worker's initializer failed: the pool takes no more work.
class BrokenThreadPool : public Error {
  public:
    using Error::Error;
};

namespace thread_pool_detail {

struct WorkItem {
    std::function<void()> run;                     // never throws: results and failures go to a future
    std::function<void(std::exception_ptr)> fail;  // for items that will never run
};

struct PoolState {
    std::size_t max_workers = 0;
    std::string thread_name_prefix;
    std::function<void()> initializer;

    std::mutex mutex;
    std::condition_variable available;
    // An empty item tells the worker that takes it to end.
    std::deque<std::optional<WorkItem>> queue;
    std::size_t idle_workers = 0;
    // Items taken by a worker and not yet done.
    std::size_t running_items = 0;
    std::condition_variable idle;
    std::vector<std::shared_ptr<ObservableThread>> workers;
    bool is_shut_down = false;
    std::exception_ptr broken_by;
};

void worker_loop(const std::shared_ptr<PoolState>& state);

}  // namespace thread_pool_detail

class ObservableThreadPoolExecutor {
  public:
    explicit ObservableThreadPoolExecutor(ConcurrencyGroup& concurrency_group,
                                          ThreadPoolOptions options = {});
    // Without a scoped end, wakes the workers so that they end; waits for nothing (the group does).
    ~ObservableThreadPoolExecutor();
    ObservableThreadPoolExecutor(const ObservableThreadPoolExecutor&) = delete;
    ObservableThreadPoolExecutor& operator=(const ObservableThreadPoolExecutor&) = delete;

    // Queues `function(arguments...)`, starting a worker when none is idle and fewer than
    // `max_workers` exist. Throws the group's ConcurrencyExceptionGroup when the group refuses the
    // worker this submission needed (the item is then not queued).
    template <class F, class... Args>
    auto submit(F&& function, Args&&... arguments)
        -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;

    // `function` over every input, in parallel; the results in input order. The first failure, in
    // input order, is thrown.
    template <class F, class Inputs>
    auto map(F&& function, const Inputs& inputs);

    // Scoped use: runs `body` (given the pool, or nothing), then `shutdown()`, also when it fails.
    template <class Body>
    decltype(auto) run(Body&& body);

    // Stops new submissions; the queued work still runs, unless `is_cancelling_pending` drops it
    // (its futures then fail with ConcurrentShutdownError). With `wait`, waits for the workers.
    // Returns the number of items dropped.
    std::size_t shutdown(bool wait = true, bool is_cancelling_pending = false);

    std::size_t max_workers() const { return state_->max_workers; }
    const std::string& thread_name_prefix() const { return state_->thread_name_prefix; }
    std::vector<std::shared_ptr<ObservableThread>> workers() const;
    // Waits until nothing is queued or running, at most `timeout`; true when idle.
    bool wait_idle(Seconds timeout);

  private:
    void enqueue(thread_pool_detail::WorkItem item);

    ConcurrencyGroup& concurrency_group_;
    std::shared_ptr<thread_pool_detail::PoolState> state_;
};

template <class F, class... Args>
auto ObservableThreadPoolExecutor::submit(F&& function, Args&&... arguments)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto call = std::make_shared<decltype(std::bind_front(std::forward<F>(function),
                                                          std::forward<Args>(arguments)...))>(
        std::bind_front(std::forward<F>(function), std::forward<Args>(arguments)...));
    enqueue(thread_pool_detail::WorkItem{
        .run =
            [promise, call] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        (*call)();
                        promise->set_value();
                    } else {
                        promise->set_value((*call)());
                    }
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
        .fail = [promise](std::exception_ptr failure) { promise->set_exception(std::move(failure)); },
    });
    return future;
}

template <class F, class Inputs>
auto ObservableThreadPoolExecutor::map(F&& function, const Inputs& inputs) {
    using Input = decltype(*std::begin(inputs));
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Input>&>;
    std::vector<std::future<Result>> futures;
    for (const auto& input : inputs) {
        futures.push_back(submit(function, input));
    }
    if constexpr (std::is_void_v<Result>) {
        for (auto& future : futures) {
            future.get();
        }
    } else {
        std::vector<Result> results;
        results.reserve(futures.size());
        for (auto& future : futures) {
            results.push_back(future.get());
        }
        return results;
    }
}

template <class Body>
decltype(auto) ObservableThreadPoolExecutor::run(Body&& body) {
    return run_scope(*this, std::forward<Body>(body), [this](const std::exception_ptr&) { shutdown(true); });
}

}  // namespace drovanel
