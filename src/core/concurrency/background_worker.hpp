#pragma once

// A small pool of named threads for the background work of the reporting and analytics clients
// (uploads, report sending, event batches): the process's one worker pool, in a concurrency group
// of its own that the worker enters when made and exits when joined. Threads start on demand up to
// a maximum, take jobs in submission order, and are joined on shutdown; none is ever detached.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/concurrency/concurrency_group.hpp"
#include "core/concurrency/thread_pool.hpp"

namespace drovanel {

class BackgroundWorker {
  public:
    // `name` prefixes the threads' names ("s3_upload_0", ...).
    BackgroundWorker(std::string name, std::size_t max_threads);
    // Cancels jobs not yet started and joins every thread.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // The default pool size (`default_worker_count()`).
    static std::size_t default_thread_count() { return default_worker_count(); }

    // Queues a job; false once the worker is shut down. A job's failure is swallowed: jobs that
    // care report their own failures.
    bool submit(std::function<void()> job);

    // Stops taking jobs without waiting; with `is_cancelling_pending` the jobs not yet started
    // are dropped (their number is returned), else they still run.
    std::size_t shutdown(bool is_cancelling_pending = false);

    // Waits until no job is queued or running, at most `timeout`; true when idle.
    bool wait_idle(std::chrono::steady_clock::duration timeout);

    // Shuts down (running queued jobs) and joins every thread.
    void join();

    bool is_shut_down() const;

  private:
    ConcurrencyGroup group_;
    std::optional<ObservableThreadPoolExecutor> pool_;
    mutable std::mutex mutex_;
    bool is_shut_down_ = false;
    bool is_joined_ = false;
};

}  // namespace drovanel
