#include "core/concurrency/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace drovanel {

std::size_t default_worker_count() {
    return std::min<std::size_t>(32, std::max(1U, std::thread::hardware_concurrency()) + 4);
}

namespace thread_pool_detail {

std::string default_prefix() {
    static std::atomic<unsigned> counter{0};
    return "ObservableThreadPoolExecutor-" + std::to_string(counter++);
}

// Fails every queued item and refuses later submissions.
void break_pool(PoolState& state, const std::exception_ptr& initializer_failure) {
    std::vector<WorkItem> abandoned;
    {
        std::lock_guard lock(state.mutex);
        state.broken_by = initializer_failure;
        for (auto& item : state.queue) {
            if (item.has_value()) {
                abandoned.push_back(std::move(*item));
            }
        }
        std::erase_if(state.queue, [](const std::optional<WorkItem>& item) { return item.has_value(); });
    }
    for (auto& item : abandoned) {
        item.fail(std::make_exception_ptr(BrokenThreadPool(
            "A thread initializer failed, the thread pool is not usable anymore", initializer_failure)));
    }
}

void worker_loop(const std::shared_ptr<PoolState>& state) {
    if (state->initializer) {
        try {
            state->initializer();
        } catch (...) {
            break_pool(*state, std::current_exception());
            throw;
        }
    }
    while (true) {
        std::optional<WorkItem> item;
        {
            std::unique_lock lock(state->mutex);
            ++state->idle_workers;
            state->available.wait(lock, [&] { return !state->queue.empty(); });
            --state->idle_workers;
            item = std::move(state->queue.front());
            state->queue.pop_front();
            if (item.has_value()) {
                ++state->running_items;
            }
        }
        if (!item.has_value()) {
            return;
        }
        item->run();
        item.reset();
        std::lock_guard lock(state->mutex);
        --state->running_items;
        if (state->running_items == 0 &&
            std::none_of(state->queue.begin(), state->queue.end(),
                         [](const std::optional<WorkItem>& queued) { return queued.has_value(); })) {
            state->idle.notify_all();
        }
    }
}

}  // namespace thread_pool_detail

ObservableThreadPoolExecutor::ObservableThreadPoolExecutor(ConcurrencyGroup& concurrency_group,
                                                           ThreadPoolOptions options)
    : concurrency_group_(concurrency_group), state_(std::make_shared<thread_pool_detail::PoolState>()) {
    state_->max_workers = options.max_workers.value_or(default_worker_count());
    if (state_->max_workers == 0) {
        throw ValueError("max_workers must be greater than 0");
    }
    state_->thread_name_prefix = options.thread_name_prefix.has_value()
                                     ? std::move(*options.thread_name_prefix)
                                     : thread_pool_detail::default_prefix();
    state_->initializer = std::move(options.initializer);
}

ObservableThreadPoolExecutor::~ObservableThreadPoolExecutor() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->is_shut_down) {
            return;
        }
        state_->is_shut_down = true;
        for (std::size_t i = 0; i < state_->workers.size(); ++i) {
            state_->queue.emplace_back(std::nullopt);
        }
    }
    state_->available.notify_all();
}

void ObservableThreadPoolExecutor::enqueue(thread_pool_detail::WorkItem item) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->broken_by != nullptr) {
            throw BrokenThreadPool("A thread initializer failed, the thread pool is not usable anymore",
                                   state_->broken_by);
        }
        if (state_->is_shut_down) {
            throw Error("cannot schedule new futures after shutdown");
        }
        // Every queued item already has an idle worker waiting for it, unless idle workers are
        // fewer than the items.
        bool is_worker_needed = state_->idle_workers <= state_->queue.size();
        if (is_worker_needed && state_->workers.size() < state_->max_workers) {
            auto worker = std::make_shared<ObservableThread>(
                [state = state_] { thread_pool_detail::worker_loop(state); },
                ObservableThreadOptions{
                    .name = state_->thread_name_prefix + "_" + std::to_string(state_->workers.size()),
                    .target_name = "ObservableThreadPoolExecutor.worker",
                });
            concurrency_group_.start_thread(worker, true);
            state_->workers.push_back(std::move(worker));
        }
        state_->queue.emplace_back(std::move(item));
    }
    state_->available.notify_one();
}

std::size_t ObservableThreadPoolExecutor::shutdown(bool wait, bool is_cancelling_pending) {
    std::vector<std::shared_ptr<ObservableThread>> workers;
    std::vector<thread_pool_detail::WorkItem> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (is_cancelling_pending) {
            for (auto& item : state_->queue) {
                if (item.has_value()) {
                    dropped.push_back(std::move(*item));
                }
            }
            std::erase_if(state_->queue, [](const std::optional<thread_pool_detail::WorkItem>& item) {
                return item.has_value();
            });
        }
        if (!state_->is_shut_down) {
            state_->is_shut_down = true;
            for (std::size_t i = 0; i < state_->workers.size(); ++i) {
                state_->queue.emplace_back(std::nullopt);
            }
        }
        workers = state_->workers;
        if (state_->running_items == 0) {
            state_->idle.notify_all();
        }
    }
    state_->available.notify_all();
    for (auto& item : dropped) {
        item.fail(
            std::make_exception_ptr(ConcurrentShutdownError("The pool was shut down before the item ran")));
    }
    if (wait) {
        for (const auto& worker : workers) {
            try {
                worker->join();
            } catch (...) {  // NOLINT(bugprone-empty-catch): a worker's own failure fails the group
            }
        }
    }
    return dropped.size();
}

bool ObservableThreadPoolExecutor::wait_idle(Seconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, to_steady_duration(timeout), [this] {
        return state_->running_items == 0 &&
               std::none_of(
                   state_->queue.begin(), state_->queue.end(),
                   [](const std::optional<thread_pool_detail::WorkItem>& item) { return item.has_value(); });
    });
}

std::vector<std::shared_ptr<ObservableThread>> ObservableThreadPoolExecutor::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

}  // namespace drovanel
