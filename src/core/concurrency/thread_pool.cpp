#include "core/concurrency/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace drovanel {

namespace thread_pool_detail {

std::size_t default_max_workers() {
    return std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4);
}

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
        }
        if (!item.has_value()) {
            return;
        }
        item->run();
    }
}

}  // namespace thread_pool_detail

ObservableThreadPoolExecutor::ObservableThreadPoolExecutor(ConcurrencyGroup& concurrency_group,
                                                           ThreadPoolOptions options)
    : concurrency_group_(concurrency_group), state_(std::make_shared<thread_pool_detail::PoolState>()) {
    state_->max_workers = options.max_workers.value_or(thread_pool_detail::default_max_workers());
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

void ObservableThreadPoolExecutor::shutdown(bool wait) {
    std::vector<std::shared_ptr<ObservableThread>> workers;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->is_shut_down) {
            state_->is_shut_down = true;
            for (std::size_t i = 0; i < state_->workers.size(); ++i) {
                state_->queue.emplace_back(std::nullopt);
            }
        }
        workers = state_->workers;
    }
    state_->available.notify_all();
    if (!wait) {
        return;
    }
    for (const auto& worker : workers) {
        try {
            worker->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): a worker's own failure fails the group
        }
    }
}

std::vector<std::shared_ptr<ObservableThread>> ObservableThreadPoolExecutor::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

}  // namespace drovanel
