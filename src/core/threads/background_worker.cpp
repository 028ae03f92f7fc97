#include "core/threads/background_worker.hpp"

#include <algorithm>
#include <utility>

#include <pthread.h>

namespace drovanel {

BackgroundWorker::BackgroundWorker(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(1, max_threads)) {}

BackgroundWorker::~BackgroundWorker() {
    shutdown(true);
    join();
}

std::size_t BackgroundWorker::default_thread_count() {
    const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
    return std::min<std::size_t>(32, processors + 4);
}

bool BackgroundWorker::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (is_shut_down_) return false;
    jobs_.push_back(std::move(job));
    if (idle_threads_ < jobs_.size() && threads_.size() < max_threads_) {
        const std::size_t index = threads_.size();
        threads_.emplace_back([this] { run_thread(); });
        // Linux limits thread names to 15 characters.
        const std::string thread_name = (name_ + "_" + std::to_string(index)).substr(0, 15);
        pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
    } else {
        wake_.notify_one();
    }
    return true;
}

std::size_t BackgroundWorker::shutdown(bool is_cancelling_pending) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        is_shut_down_ = true;
        if (is_cancelling_pending) {
            dropped = jobs_.size();
            jobs_.clear();
        }
    }
    wake_.notify_all();
    idle_.notify_all();
    return dropped;
}

bool BackgroundWorker::wait_idle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return jobs_.empty() && running_jobs_ == 0; });
}

void BackgroundWorker::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        is_shut_down_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

bool BackgroundWorker::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return is_shut_down_;
}

void BackgroundWorker::run_thread() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_threads_;
        wake_.wait(lock, [&] { return !jobs_.empty() || is_shut_down_; });
        --idle_threads_;
        if (jobs_.empty()) return;  // shut down and nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_jobs_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; a stray one must not end the thread.
        }
        job = nullptr;
        lock.lock();
        --running_jobs_;
        if (jobs_.empty() && running_jobs_ == 0) idle_.notify_all();
    }
}

}  // namespace drovanel
