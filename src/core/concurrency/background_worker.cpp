#include "core/concurrency/background_worker.hpp"

#include <algorithm>
#include <utility>

#include "core/log/log_exception.hpp"

namespace drovanel {

BackgroundWorker::BackgroundWorker(std::string name, std::size_t max_threads) : group_(name) {
    group_.enter();
    pool_.emplace(group_, ThreadPoolOptions{.max_workers = std::max<std::size_t>(1, max_threads),
                                            .thread_name_prefix = std::move(name)});
}

BackgroundWorker::~BackgroundWorker() {
    shutdown(true);
    join();
}

bool BackgroundWorker::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (is_shut_down_) return false;
    try {
        // The future is dropped: a job's failure ends there.
        pool_->submit(std::move(job));
    } catch (const std::exception&) {
        // The pool or its group refuses work: it is shutting down.
        return false;
    }
    return true;
}

std::size_t BackgroundWorker::shutdown(bool is_cancelling_pending) {
    std::lock_guard lock(mutex_);
    is_shut_down_ = true;
    return pool_->shutdown(false, is_cancelling_pending);
}

bool BackgroundWorker::wait_idle(std::chrono::steady_clock::duration timeout) {
    return pool_->wait_idle(std::chrono::duration_cast<Seconds>(timeout));
}

void BackgroundWorker::join() {
    {
        std::lock_guard lock(mutex_);
        is_shut_down_ = true;
        if (is_joined_) return;
        is_joined_ = true;
    }
    pool_->shutdown(true);
    try {
        group_.exit();
    } catch (...) {
        log_exception(std::current_exception(), "The background worker's group failed at its exit");
    }
}

bool BackgroundWorker::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return is_shut_down_;
}

}  // namespace drovanel
